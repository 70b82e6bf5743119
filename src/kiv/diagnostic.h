#pragma once
// Diagnostics go to standard error one line each; text taken from outside
// (arguments, paths, error messages) must not break that.

#include <string>
#include <string_view>

namespace kiv {

/// `text` with every control character (line breaks included) replaced by
/// '?', so it fits on one diagnostic line. Never fails.
std::string one_line(std::string_view text);

}  // namespace kiv
