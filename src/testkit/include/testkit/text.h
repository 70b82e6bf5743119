#pragma once
// Small text tests that checks across the tree are phrased with.

#include <string_view>

namespace testkit {

/// True if `needle` occurs in `haystack` (exact, case-sensitive).
inline bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace testkit
