/*
 * Makes outside text fit for one diagnostic line; excerpt and describe_error both pass their text
 * through one_line.
 */
#include "kiv/diagnostic.h"

#include <new>

namespace kiv {

std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Where char is signed, bytes from 0x80 up would compare as negative, and the < 0x20 test
    // would turn UTF-8 text into '?'.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      c = '?';
  }
  return line;
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return one_line(text);
  // text[end] is in range because the text is longer than limit. With limit 2, "a\xc3\xa9" steps
  // back from 2 to 1 and gives "a... (3 bytes)".
  std::size_t end = limit;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return one_line(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string describe_error(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr)
    return "out of memory";
  return one_line(error.what());
}

}  // namespace kiv
