#pragma once
// Diagnostics go to standard error one line each; text taken from outside
// (arguments, paths, error messages) must not break that.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace kiv {

/// `text` with every control character (line breaks included) replaced by
/// '?', so it fits on one diagnostic line. Never fails.
std::string one_line(std::string_view text);

/// How many bytes of an outside value a diagnostic shows.
inline constexpr std::size_t kExcerptLimit = 200;

/// one_line(text) cut to at most `limit` bytes on a UTF-8 character
/// boundary, followed by "... (N bytes)" when cut, so a huge argument does
/// not flood standard error. Never fails.
std::string excerpt(std::string_view text, std::size_t limit = kExcerptLimit);

/// The one-line text of `error` for a diagnostic: "out of memory" for
/// std::bad_alloc, else one_line(what()). Never fails.
std::string describe_error(const std::exception& error);

}  // namespace kiv
