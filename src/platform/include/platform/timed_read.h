#pragma once
// Reading input whose writer may keep it open without writing: the wait for
// the next bytes ends at a time limit instead of lasting as long as the
// writer does.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

/// The descriptor of standard input.
inline constexpr int kStandardInput = 0;

/// The reader of one input (a pipe, a file, a terminal or console) that can
/// stop waiting for it at any time without losing a byte of it: what arrives
/// after a wait gave up is read by the next wait.
class TimedInput {
 public:
  /// Reads `fd` (not owned; it stays open as long as this reader), named
  /// `what` in messages. Throws std::system_error naming "read WHAT" when
  /// `fd` is not open (Windows: "DuplicateHandle WHAT" when a pipe's reader
  /// thread cannot have its handle, or std::system_error when it cannot start).
  TimedInput(int fd, std::string_view what);
  ~TimedInput();
  TimedInput(const TimedInput&) = delete;
  TimedInput& operator=(const TimedInput&) = delete;

  /// Waits at most `wait` for input or its end, then reads at most
  /// buffer.size() bytes into `buffer`. The number read, 0 at the end of the
  /// input (and at every call after it), or none when `wait` passed with
  /// nothing to read. Throws std::system_error naming "read WHAT", or the
  /// wait's call ("poll WHAT"; on Windows "WaitForSingleObject WHAT").
  std::optional<std::size_t> read_within(std::span<char> buffer, std::chrono::milliseconds wait);

  /// What the input is called in messages.
  const std::string& what() const;

 private:
  struct Source;
  std::shared_ptr<Source> source_;
};

}  // namespace platform
