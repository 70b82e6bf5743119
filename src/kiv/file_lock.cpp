#include "kiv/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/system_error.h"

namespace kiv {

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path, LockWait wait) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd)
    throw platform::system_error("open " + path.string());
  const int operation = wait == LockWait::block ? LOCK_EX : LOCK_EX | LOCK_NB;
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK && wait == LockWait::no_wait)
      return std::nullopt;
    throw platform::system_error("flock " + path.string());
  }
  return FileLock(std::move(fd));
}

}  // namespace kiv
