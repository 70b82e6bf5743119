/*
 * Raises the exceptions that end a case early, and cuts and quotes the text that reports show. The
 * throwing helpers take over their strings and never return. Long text keeps its head and tail
 * around a marker that counts the source bytes left out. elided() measures raw bytes, while
 * quoted() measures the escaped form, so its cuts depend on how much each byte grows. Both move a
 * cut that falls inside a UTF-8 character so that the whole character is dropped.
 */
#include "runner/check.h"

namespace runner {

CheckFailure::CheckFailure(std::string message, SourceLocation where,
                           std::optional<ComparedValues> values)
    : message_(std::move(message)), where_(where), values_(std::move(values)) {}

// Copies the message and values, so the exception can still be read afterwards.
CaseFailure CheckFailure::failure() const {
  return {
      .message = message_, .values = values_, .file = where_.file_name(), .line = where_.line()};
}

void skip(std::string reason) {
  throw CaseSkipped(std::move(reason));
}

void fail(std::string message, SourceLocation where) {
  throw CheckFailure(std::move(message), where);
}

void fail_equal(std::string message, ComparedValues values, SourceLocation where) {
  throw CheckFailure(std::move(message), where, std::move(values));
}

namespace {

// Room kept for the elision marker, which is shorter than this.
constexpr std::size_t kMarkerRoom = 64;

bool is_continuation_byte(char c) {
  // UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 matches, while the lead byte 0xC3 gives
  // 0xC0 and does not.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string elision_marker(std::size_t omitted) {
  return fmt::format("[\u2026 {} bytes elided \u2026]", omitted);
}

// `c` as quoted() writes it.
void append_escaped(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
      // escaped as control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
  }
}

// Measures by running append_escaped() itself, so the size cannot drift from what is written.
std::size_t escaped_size(char c) {
  std::string out;
  append_escaped(out, c);
  return out.size();
}

// The longest prefix of `text` whose escaped form fits in `budget` bytes,
// ending at a character boundary.
std::size_t head_within(std::string_view text, std::size_t budget) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size() && used + escaped_size(text[end]) <= budget)
    used += escaped_size(text[end++]);
  while (end > 0 && end < text.size() && is_continuation_byte(text[end])) --end;
  return end;
}

// Where the longest suffix of `text` whose escaped form fits in `budget`
// bytes begins, at a character boundary.
std::size_t tail_within(std::string_view text, std::size_t budget) {
  std::size_t used = 0;
  std::size_t begin = text.size();
  while (begin > 0 && used + escaped_size(text[begin - 1]) <= budget)
    used += escaped_size(text[--begin]);
  while (begin < text.size() && is_continuation_byte(text[begin])) ++begin;
  return begin;
}

std::string quote_whole(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) append_escaped(out, c);
  out += '"';
  return out;
}

}  // namespace

std::string elided(std::string_view text, std::size_t limit) {
  if (text.size() <= limit)
    return std::string(text);
  // A limit of 64 or less leaves no budget, and the marker then stands alone.
  const std::size_t budget = limit > kMarkerRoom ? limit - kMarkerRoom : 0;
  std::size_t head = budget / 2;
  while (head > 0 && is_continuation_byte(text[head])) --head;
  std::size_t tail = text.size() - (budget - budget / 2);
  while (tail < text.size() && is_continuation_byte(text[tail])) ++tail;
  return std::string(text.substr(0, head)) + elision_marker(tail - head) +
         std::string(text.substr(tail));
}

std::string quoted(std::string_view text, std::size_t limit) {
  std::size_t whole = 2;
  for (const char c : text) {
    whole += escaped_size(c);
    // Stops at the first byte past the limit, so a huge value is not measured to its end.
    if (whole > limit)
      break;
  }
  if (whole <= limit)
    return quote_whole(text);
  // Two quoted pieces around the marker: four quotes and the marker's room.
  const std::size_t budget = limit > kMarkerRoom + 4 ? limit - kMarkerRoom - 4 : 0;
  const std::size_t head = head_within(text, budget / 2);
  // The max keeps the two pieces from overlapping, which would make the unsigned tail - head wrap.
  const std::size_t tail = std::max(head, tail_within(text, budget - budget / 2));
  return quote_whole(text.substr(0, head)) + elision_marker(tail - head) +
         quote_whole(text.substr(tail));
}

}  // namespace runner
