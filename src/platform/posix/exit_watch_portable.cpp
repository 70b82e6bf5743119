#include "platform/posix/exit_watch.h"

namespace platform {

// POSIX has no descriptor for a process: callers fall back to polling
// waitid/waitpid, and to kill() on a pid they know cannot have been reused.
UniqueFd open_exit_watch(pid_t) {
  return UniqueFd();
}

bool signal_watched(const UniqueFd&, int) {
  return false;
}

}  // namespace platform
