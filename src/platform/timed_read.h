#pragma once
// Reading input whose writer may keep it open without writing: the wait for
// the next bytes ends at a time limit instead of lasting as long as the
// writer does.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

/// The descriptor of standard input.
inline constexpr int kStandardInput = 0;

/// Waits at most `wait` for `fd` (a pipe, a file, a terminal or console;
/// named `what` in messages) to have input or reach its end, then reads at
/// most buffer.size() bytes into `buffer`. The number read, 0 at the end of
/// the input, or none when `wait` passed with nothing to read. Throws
/// std::system_error naming "read WHAT", or the wait's call ("poll WHAT";
/// on Windows "PeekNamedPipe WHAT" or "WaitForSingleObject WHAT").
std::optional<std::size_t> read_within(int fd, std::span<char> buffer,
                                       std::chrono::milliseconds wait, std::string_view what);

}  // namespace platform
