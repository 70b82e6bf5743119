#include "platform/posix/exit_watch.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

// Called through syscall(): glibc 2.36's <sys/pidfd.h> cannot be used from
// C++ (it lacks the C linkage block).
UniqueFd open_exit_watch(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
}

bool signal_watched(const UniqueFd& watch, int signal_number) {
  return ::syscall(SYS_pidfd_send_signal, watch.get(), signal_number, nullptr, 0U) == 0;
}

}  // namespace platform
