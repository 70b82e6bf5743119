#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/detail/fd_io_backend.h"

namespace platform {

ssize_t detail::write_some(int fd, const char* data, std::size_t size) noexcept {
  const unsigned int chunk = static_cast<unsigned int>(std::min<std::size_t>(size, INT_MAX));
  const int written = ::_write(fd, data, chunk);
  // The C runtime leaves ERROR_NO_DATA (the pipe's reader has gone, or is
  // going) unmapped, as EINVAL; it is a broken pipe.
  if (written < 0 && errno == EINVAL && ::GetLastError() == ERROR_NO_DATA)
    errno = EPIPE;
  return written;
}

}  // namespace platform
