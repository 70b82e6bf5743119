#pragma once
// The JSON payload the host hands the Stop hook on standard input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// The members of a payload that kiv uses.
struct HookPayload {
  std::optional<std::string> session_id;  ///< none when absent or not a string
  bool stop_hook_active = false;          ///< true only for a JSON true
};

/// Reads the members of `text`. An empty, non-JSON or non-object payload
/// yields neither member. Never fails.
HookPayload parse_hook_payload(std::string_view text);

/// The most a payload may hold; a larger one is not read further.
inline constexpr std::size_t kPayloadLimit = 1024 * 1024;

}  // namespace kiv
