/*
 * Passes on a single write; short counts and EINTR reach the caller.
 */
#include <unistd.h>

#include "platform/detail/fd_io_backend.h"

namespace platform {

ssize_t detail::write_some(int fd, const char* data, std::size_t size) noexcept {
  return ::write(fd, data, size);
}

}  // namespace platform
