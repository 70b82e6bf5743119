#pragma once
// Puts this process into a known state at start-up, whatever its parent left
// behind: signal dispositions and mask, the three standard descriptors, an
// empty TMPDIR, and the adoption of processes its children orphan.

#include <string>
#include <string_view>

#include "platform/orphan_adoption.h"

namespace platform {

/// The name a program goes by, from the path it was started by (argv[0]):
/// its last component, without the ".exe" of a Windows program. Never fails.
std::string program_file_name(std::string_view path);

/// Whether a standard descriptor was usable when the process started.
enum class StandardStream { open, was_closed };

/// What the process found at start and what it could set up.
struct StartState {
  StandardStream input = StandardStream::open;
  StandardStream output = StandardStream::open;
  StandardStream errors = StandardStream::open;
  OrphanAdoption orphans = OrphanAdoption::not_available;
};

/// Prepares this process for running child processes and writing a report:
/// SIGCHLD gets its default action (an ignored SIGCHLD would make children
/// unwaitable), SIGPIPE is ignored (a write to a closed pipe then fails with
/// EPIPE instead of killing the process; children still get the default),
/// no signal is blocked, each of descriptors 0-2 that is closed is opened on
/// the null device (so that no file opened later becomes a standard stream),
/// a TMPDIR that is set but empty is removed from the environment, and the
/// process adopts the orphans of its descendants where the platform allows.
/// Call it first, before any thread is started. Throws std::system_error
/// naming the failed call; adoption that the platform refuses is not an
/// error (see StartState::orphans).
StartState prepare_process_start();

/// What prepare_process_start() found and did, once it has run; the
/// defaults (all open, no adoption) before.
const StartState& start_state();

}  // namespace platform
