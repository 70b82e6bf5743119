#pragma once
// Small text tests the cases phrase their checks with.

#include <string>
#include <string_view>

#include "testkit/text.h"

namespace support {

/// True if `needle` occurs in `haystack` (exact, case-sensitive).
using testkit::contains;

/// `text` with ASCII A-Z turned to a-z; every other byte unchanged.
inline std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace support
