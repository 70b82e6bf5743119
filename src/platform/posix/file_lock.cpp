/*
 * Asks for an exclusive flock without waiting, repeats only when a signal interrupts, and tells a
 * lock held elsewhere from a real failure.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/system_error.h"

namespace platform {

LockAttempt try_lock_exclusively(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      return LockAttempt::held_elsewhere;
    throw system_error("flock " + path.string());
  }
  return LockAttempt::taken;
}

}  // namespace platform
