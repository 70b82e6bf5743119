/*
 * Polls a descriptor up to a deadline, then reads once, starting over when a signal or EAGAIN gets
 * in the way.
 */
#include "platform/timed_read.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/system_error.h"

namespace platform {

std::optional<std::size_t> read_within(int fd, std::span<char> buffer,
                                       std::chrono::milliseconds wait, std::string_view what) {
  using Clock = std::chrono::steady_clock;
  // Fixed before the loop, so retries share one limit: of 100 ms, a signal after 40 leaves 60.
  const auto until = Clock::now() + wait;
  for (;;) {
    // Waiting in poll, not in read, lets the wait end at the limit while
    // the writer keeps its end open.
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()),
                               std::chrono::milliseconds(0));
    pollfd ready{fd, POLLIN, 0};
    // Rounding up makes 0.4 ms left a 1 ms poll, not a busy loop's 0.
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0) {
      if (errno == EINTR)
        continue;
      throw system_error("poll " + std::string(what));
    }
    if (polled == 0)
      return std::nullopt;
    // Hang-ups and errors wake poll too; read turns them into 0 or an errno.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      throw system_error("read " + std::string(what));
    }
    return static_cast<std::size_t>(n);
  }
}

}  // namespace platform
