/*
 * Reads byte strings as UTF-8 to replace ill-formed parts, to tell whether input is well-formed,
 * and to trim Unicode white space from both ends. All three rest on one scanner, whose result is
 * positive for a well-formed sequence and negative for an ill-formed subpart: callers branch on
 * the sign and advance by the magnitude. That result is never zero, so the loops that step by it
 * always move on. Code points are decoded only while trimming, after the scanner has accepted the
 * sequence.
 */
#include "platform/utf8.h"

#include <optional>

namespace platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a lead byte promises: how many bytes follow, and the range allowed
// for the first continuation byte (narrower after E0, ED, F0 and F4 so that
// overlong forms, surrogates and values above U+10FFFF are ill-formed).
struct LeadByte {
  int continuation_bytes;
  unsigned char second_min;
  unsigned char second_max;
};

std::optional<LeadByte> classify(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF)
    return LeadByte{.continuation_bytes = 1, .second_min = 0x80, .second_max = 0xBF};
  if (lead == 0xE0)
    return LeadByte{.continuation_bytes = 2, .second_min = 0xA0, .second_max = 0xBF};
  // ED also lies in the E1 to EF range tested next, so this case must stay ahead of it; otherwise
  // ED A0 80, a surrogate, would pass.
  if (lead == 0xED)
    return LeadByte{.continuation_bytes = 2, .second_min = 0x80, .second_max = 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF)
    return LeadByte{.continuation_bytes = 2, .second_min = 0x80, .second_max = 0xBF};
  if (lead == 0xF0)
    return LeadByte{.continuation_bytes = 3, .second_min = 0x90, .second_max = 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3)
    return LeadByte{.continuation_bytes = 3, .second_min = 0x80, .second_max = 0xBF};
  if (lead == 0xF4)
    return LeadByte{.continuation_bytes = 3, .second_min = 0x80, .second_max = 0x8F};
  // What remains is 80 to BF, which can only continue a sequence, C0 and C1, which could only
  // begin overlong forms, and F5 to FF, which lie beyond U+10FFFF. ASCII would end here too, so
  // the caller deals with it first.
  return std::nullopt;
}

// Length of the well-formed sequence at `at`, or, as a negative number, the
// length of its maximal ill-formed subpart (at least 1).
int sequence_length(std::string_view bytes, std::size_t at) {
  // `at` must be less than bytes.size(); the callers' loop conditions see to that.
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80)
    return 1;
  const auto kind = classify(lead);
  if (!kind)
    return -1;
  for (int i = 1; i <= kind->continuation_bytes; ++i) {
    // Input that ends early counts as one subpart: for E0 A0 at the end, i reaches 2 and the
    // result is -2.
    if (at + i >= bytes.size())
      return -i;
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    const unsigned char min = i == 1 ? kind->second_min : 0x80;
    const unsigned char max = i == 1 ? kind->second_max : 0xBF;
    // The byte that does not fit is left out of the count, since it may start a sequence of its
    // own: C2 41 gives -1, and 41 is scanned next.
    if (byte < min || byte > max)
      return -i;
  }
  return 1 + kind->continuation_bytes;
}

// Decodes the well-formed sequence of `length` bytes at `at`.
char32_t code_point_at(std::string_view text, std::size_t at, int length) {
  // Nothing is checked here, so `length` must be a positive result of sequence_length for the same
  // position. E2 80 A8 gives 0x2000 | 0 | 0x28, which is U+2028.
  const auto byte = [&](int i) { return static_cast<unsigned char>(text[at + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  // Enough for well-formed input; a lone bad byte grows to three, so the string may still
  // reallocate.
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int length = sequence_length(bytes, at);
    if (length > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      text.append(kReplacement);
      at += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const int length = sequence_length(bytes, at);
    if (length < 0)
      return false;
    at += static_cast<std::size_t>(length);
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const int length = sequence_length(text, begin);
    // An ill-formed byte is not white space, so trimming stops at it and leaves it in place.
    if (length < 0 || !is_unicode_white_space(code_point_at(text, begin, length)))
      break;
    begin += static_cast<std::size_t>(length);
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back over continuation bytes to the last lead byte, but not past `begin`, into what is
    // already trimmed.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const int length = sequence_length(text, start);
    // The sequence has to end exactly at `end`. For 20 80 the walk back lands on the space, whose
    // length 1 falls one short, so the stray 80 is kept and so is the space before it.
    if (length < 0 || start + static_cast<std::size_t>(length) != end ||
        !is_unicode_white_space(code_point_at(text, start, length))) {
      break;
    }
    end = start;
  }
  // A view into the caller's bytes, valid only as long as they are; text that is all white space
  // gives begin == end and so an empty view.
  return text.substr(begin, end - begin);
}

}  // namespace platform
