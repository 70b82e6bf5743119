#include "platform/process_id.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace platform {

std::int64_t current_process_id() {
  return ::getpid();
}

bool process_is_gone(std::int64_t pid) {
  // kill with 0 or a negative id would ask about a whole process group.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
    return false;
  // ESRCH is the only proof of death: EPERM means the process exists under
  // another user, and a reused id merely postpones the removal.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace platform
