#include "platform/timed_read.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/system_error.h"

namespace platform {

struct TimedInput::Source {
  int fd;
  std::string what;
};

TimedInput::TimedInput(int fd, std::string_view what)
    : source_(std::make_shared<Source>(Source{fd, std::string(what)})) {
  // A wait on a negative descriptor would ignore it and last its whole time.
  if (fd < 0)
    throw system_error("read " + source_->what, EBADF);
}

TimedInput::~TimedInput() = default;

const std::string& TimedInput::what() const {
  return source_->what;
}

std::optional<std::size_t> TimedInput::read_within(std::span<char> buffer,
                                                   std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + wait;
  for (;;) {
    // Waiting in poll, not in read, lets the wait end at the limit while
    // the writer keeps its end open; nothing is read before the wait ends.
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()),
                               std::chrono::milliseconds(0));
    pollfd ready{source_->fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0) {
      if (errno == EINTR)
        continue;
      throw system_error("poll " + source_->what);
    }
    if (polled == 0)
      return std::nullopt;
    const ssize_t n = ::read(source_->fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      throw system_error("read " + source_->what);
    }
    return static_cast<std::size_t>(n);
  }
}

}  // namespace platform
