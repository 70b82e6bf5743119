#pragma once
// Process ids: this system's own, and as kiv writes them into the names of
// its temporaries, with whether the process that wrote one is gone.

#include <cstdint>

namespace platform {

/// A process id of this platform.
using ProcessId = int;

/// This process's id. Never fails.
std::int64_t current_process_id();

/// True only when no process with the id `pid` exists: a process of
/// another user, or one that cannot be asked about, counts as alive, and an
/// id that no process can have here counts as alive too (it proves
/// nothing). Never fails.
bool process_is_gone(std::int64_t pid);

}  // namespace platform
