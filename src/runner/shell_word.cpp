/*
 * Picks the lightest quoting that brings a word through a shell unchanged: none, then single
 * quotes, then $'...' once a control byte is present.
 */
#include "runner/shell_word.h"

#include <algorithm>

#include <fmt/format.h>

namespace runner {
namespace {

// `word` in $'...': control bytes, backslash and single quote escaped.
std::string ansi_c_quoted(std::string_view word) {
  std::string quoted = "$'";
  for (const char c : word) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'')
      quoted += fmt::format("\\{}", c);
    else if (byte < 0x20 || byte == 0x7f)
      quoted += fmt::format("\\x{:02x}", byte);
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::string shell_word(std::string_view word) {
  // An empty word has no unsafe character either, but unquoted it would vanish from the command.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-./=:,+@%") == std::string_view::npos;
  if (plain)
    return std::string(word);
  const auto control = [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  };
  if (std::any_of(word.begin(), word.end(), control))
    return ansi_c_quoted(word);
  std::string quoted = "'";
  for (const char c : word) {
    // Closes the quotes, adds an escaped quote and reopens them.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace runner
