#pragma once
// Where run_child's child starts: in a session of its own where the system
// can start one with posix_spawn, so that it has no controlling terminal
// (reading the terminal cannot stop it) and, as a session leader, cannot
// leave its process group; elsewhere in a process group of its own within
// this process's session.

#include <spawn.h>

namespace platform {

/// Whether a child starts in a session of its own or only in a group of
/// its own.
enum class ChildSession { own, shared };

/// What this build's children start in. Never fails.
ChildSession child_session();

/// The posix_spawn flag that sets the child apart as child_session() says:
/// POSIX_SPAWN_SETSID, or POSIX_SPAWN_SETPGROUP (with group 0, which the
/// caller sets). Never fails.
short child_separation_flag();

}  // namespace platform
