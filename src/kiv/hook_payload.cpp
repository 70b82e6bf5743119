#include "kiv/hook_payload.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "platform/file_io.h"
#include "platform/timed_read.h"
#include "platform/utf8.h"

namespace kiv {
namespace {

constexpr std::string_view kReplacementEscape = "\\uFFFD";

// The value of the hexadecimal digit `c`, if it is one.
std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The code unit of the escape "\uXXXX" at the start of `text`, if it is one.
std::optional<unsigned> unicode_escape(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u')
    return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const auto digit = hex_digit(text[i]);
    if (!digit)
      return std::nullopt;
    unit = unit * 16 + *digit;
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(unsigned unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Copies one string's escape at the start of `rest` to `out` and returns
// its length; a surrogate without its partner becomes U+FFFD, as common
// encoders that write lone surrogates mean no more than a lost character.
std::size_t copy_escape(std::string_view rest, std::string& out) {
  const auto unit = unicode_escape(rest);
  if (!unit) {
    // Another escape, or a bad one the parser will refuse: two bytes as they are.
    out.append(rest.substr(0, std::min<std::size_t>(2, rest.size())));
    return std::min<std::size_t>(2, rest.size());
  }
  if (is_high_surrogate(*unit)) {
    if (const auto next = unicode_escape(rest.substr(6)); next && is_low_surrogate(*next)) {
      out.append(rest.substr(0, 12));
      return 12;
    }
    out.append(kReplacementEscape);
    return 6;
  }
  if (is_low_surrogate(*unit)) {
    out.append(kReplacementEscape);
    return 6;
  }
  out.append(rest.substr(0, 6));
  return 6;
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Copies the number at the start of `rest` and returns its length; one past
// a double's range becomes 0, since the parser refuses it and no member kiv
// reads is a number.
std::size_t copy_number(std::string_view rest, std::string& out) {
  std::size_t length = 0;
  while (length < rest.size() && is_number_char(rest[length])) ++length;
  const std::string number(rest.substr(0, length));
  if (std::isinf(std::strtod(number.c_str(), nullptr)))
    out += '0';
  else
    out += number;
  return length;
}

// `text` (well-formed UTF-8) with what a strict parser refuses in valid JSON
// replaced: lone surrogate escapes and numbers out of range. Strings are
// followed so that neither is looked for inside one.
std::string mend_strict_refusals(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string && c == '\\') {
      i += copy_escape(text.substr(i), out);
    } else if (!in_string && (c == '-' || (c >= '0' && c <= '9'))) {
      i += copy_number(text.substr(i), out);
    } else {
      in_string = c == '"' ? !in_string : in_string;
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

PayloadReading parse_hook_payload(std::string_view text) {
  // Ill-formed UTF-8 becomes U+FFFD; outside a string that is still no JSON.
  const std::string mended = mend_strict_refusals(platform::decode_utf8_lossy(text));
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(mended);
  } catch (const nlohmann::json::parse_error& error) {
    return {std::nullopt,
            "the payload is not JSON (" +
                std::string(text.empty() ? "empty"
                                         : "unreadable at byte " + std::to_string(error.byte)) +
                ")"};
  }
  HookPayload payload;
  if (!json.is_object())
    return {payload, {}};
  if (const auto session = json.find("session_id"); session != json.end() && session->is_string())
    payload.session_id = session->get<std::string>();
  if (const auto active = json.find("stop_hook_active"); active != json.end())
    payload.stop_hook_active = active->is_boolean() && active->get<bool>();
  return {payload, {}};
}

std::string read_payload(int fd, std::string_view what, const Deadline& deadline,
                         std::size_t limit) {
  platform::TimedInput input(fd, what);
  std::string content;
  char buffer[65536];
  for (;;) {
    // One byte past the limit is enough to know it was passed.
    const std::size_t wanted = std::min(sizeof buffer, limit + 1 - content.size());
    const auto n = input.read_within(std::span(buffer, wanted), deadline.remaining());
    if (!n) {
      throw PayloadTimeout(std::string(what) + " was not closed within the hook's " +
                           deadline.describe_budget() + " budget");
    }
    if (*n == 0)
      return content;
    content.append(buffer, *n);
    if (content.size() > limit) {
      throw platform::InputTooLarge(std::string(what) + " is larger than its limit of " +
                                    platform::describe_size(limit));
    }
  }
}

}  // namespace kiv
