#pragma once
// Text helpers the runner's tests read reports with.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace runner_testdata {

/// True if `needle` occurs in `haystack`.
inline bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

/// `text` split into lines, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace runner_testdata
