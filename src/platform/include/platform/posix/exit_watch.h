#pragma once
// Watching a child process for its exit and signalling it without racing a
// reused pid, where the system offers a handle for that (Linux: a pidfd);
// elsewhere the caller looks for the exit with waitpid/waitid every few
// milliseconds and signals by pid.

#include <sys/types.h>

#include "platform/unique_fd.h"

namespace platform {

/// A descriptor that turns readable once `pid` (a child of this process, or
/// a process it can see) has exited; none where the system has no such
/// handle or refuses it (the process is gone, the kernel is old). Never throws.
UniqueFd open_exit_watch(pid_t pid);

/// Sends `signal_number` to the process `watch` (from open_exit_watch)
/// stands for; a process that has ended is not signalled. Returns whether
/// the signal was sent: false for an ended process, which needs none, or
/// where there is no such handle. Never throws.
bool signal_watched(const UniqueFd& watch, int signal_number);

}  // namespace platform
