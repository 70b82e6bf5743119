#pragma once
// Text of the suite's own checks: letter case, and outside values shown on
// one line.

#include <string>
#include <string_view>

#include "runner/check.h"
#include "runner/reporter.h"

namespace support {

/// `text` with ASCII A-Z turned to a-z; every other byte unchanged.
inline std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

/// The most bytes of one outside value (a path, a wrapper) that a line of
/// the suite's own shows: every real path whole (PATH_MAX), a flood cut.
inline constexpr std::size_t kShownValueLimit = 4096;

/// `text`, which came from outside (a path, a variable), as one line of the
/// suite's own output shows it: past `limit` bytes elided as in reports,
/// invalid UTF-8 as U+FFFD, and every control character, line feed and tab
/// included, as a visible \u{XX} escape, so that it can neither reach a
/// terminal raw nor split the line. Never throws but for lack of memory.
inline std::string display_text(std::string_view text, std::size_t limit = kShownValueLimit) {
  std::string shown;
  for (const char c : runner::terminal_safe(runner::elided(text, limit))) {
    if (c == '\n' || c == '\t')
      shown += c == '\n' ? "\\u{a}" : "\\u{9}";
    else
      shown += c;
  }
  return shown;
}

}  // namespace support
