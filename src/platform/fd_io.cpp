/*
 * Repeats single writes or reads until the whole buffer is out or the input ends, retrying calls
 * that a signal interrupted and throwing on other errors. read_to_end also bounds what it collects
 * and words its refusal with describe_size.
 */
#include "platform/fd_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/detail/fd_io_backend.h"
#include "platform/input_limit.h"
#include "platform/system_error.h"

namespace platform {

void write_all(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t n = detail::write_some(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw system_error("write " + std::string(what));
    }
    // After 3 of 10 bytes were written, the next round offers the remaining 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_to_end(int fd, std::string_view what, std::size_t limit) {
  std::string content;
  char buffer[65536];
  // With a limit of 10 and 8 bytes held, at most 3 are asked for, and an 11th byte throws. The
  // limit must be below the largest size_t, or limit + 1 wraps to 0.
  for (;;) {
    // One byte past the limit is enough to know it was passed.
    const std::size_t wanted = std::min(sizeof buffer, limit + 1 - content.size());
    const ssize_t n = ::read(fd, buffer, wanted);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw system_error("read " + std::string(what));
    }
    if (n == 0)
      return content;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > limit) {
      throw InputTooLarge(std::string(what) + " is larger than its limit of " +
                          describe_size(limit));
    }
  }
}

// Beside the bounded reader that names its limit with it; every platform
// shares it.
std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  // Only exact multiples take a larger unit, so nothing is rounded: 2097152 gives "2 MiB", 1536
  // gives "1536 bytes".
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0)
    return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0)
    return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace platform
