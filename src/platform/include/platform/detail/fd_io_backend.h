#pragma once
// The one write that the shared descriptor functions (fd_io.cpp,
// fd_stream.cpp) ask of each system's backend.

#include <sys/types.h>

#include <cstddef>

namespace platform::detail {

/// Writes up to `size` bytes of `data` to `fd`, as write(2) does: the
/// number written, or -1 with errno set. A pipe whose reader has gone
/// fails with EPIPE on every system. Never throws.
ssize_t write_some(int fd, const char* data, std::size_t size) noexcept;

}  // namespace platform::detail
