#pragma once
// The JSON payload the host hands the Stop hook on standard input.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kiv/deadline.h"

namespace kiv {

/// The members of a payload that kiv uses.
struct HookPayload {
  std::optional<std::string> session_id;  ///< none when absent or not a string
  bool stop_hook_active = false;          ///< true only for a JSON true
};

/// What reading a payload gave.
struct PayloadReading {
  std::optional<HookPayload> payload;  ///< none when the text is not JSON
  std::string problem;                 ///< why it is not, else empty
};

/// Reads the members of `text`. Every valid JSON text is read, also what a
/// strict parser refuses: a lone surrogate escape or an ill-formed UTF-8
/// sequence in a string stands for U+FFFD, a number past the range of a
/// double for 0 (neither member is ever a number). A JSON text that is not
/// an object yields neither member. Text that is not JSON (empty, cut short)
/// yields no payload and the problem. Never throws but std::bad_alloc.
PayloadReading parse_hook_payload(std::string_view text);

/// The most a payload may hold; a larger one is not read further.
inline constexpr std::size_t kPayloadLimit = 1024 * 1024;

/// Thrown when the writer of the payload keeps it open past the deadline.
class PayloadTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads `fd` to its end, named `what` in messages, waiting for more input
/// only until `deadline`. Throws PayloadTimeout naming `what` and the budget
/// when the end has not come by then, platform::InputTooLarge past `limit`
/// (one byte past it is read to know), or std::system_error naming the
/// wait's call ("poll WHAT" on Linux) or "read WHAT".
std::string read_payload(int fd, std::string_view what, const Deadline& deadline,
                         std::size_t limit = kPayloadLimit);

}  // namespace kiv
