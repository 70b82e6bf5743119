/*
 * Checks UTF-8 decoding, validation, the white-space property and trimming, mostly by running
 * tables of input through them. Expected strings come from literals and two small helpers that do
 * not call the code under test, so an error there cannot cancel itself out. The well-formed and
 * ill-formed tables each drive both decoding and validation, which keeps the two in agreement. The
 * white-space tables likewise serve both the property test and the trimming tests, so a code point
 * added to one is covered in both.
 */
#include "platform/utf8.h"

#include <string>
#include <string_view>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

using platform::decode_utf8_lossy;
using platform::is_unicode_white_space;
using platform::is_valid_utf8;
using platform::trim_unicode_white_space;

// `count` replacement characters, U+FFFD each.
std::string replacements(int count) {
  // Runs while kIllFormed is being initialized, so it must not depend on a table defined further
  // down.
  std::string text;
  // The bytes are spelled out instead of taken from the decoder, so a wrong replacement constant
  // there makes the rows fail.
  for (int i = 0; i < count; ++i) text += "\xEF\xBF\xBD";
  return text;
}

// `code_point` in UTF-8; the tests below pass only valid scalar values.
std::string encode(char32_t code_point) {
  // Surrogates and values above U+10FFFF are not refused, so passing one would quietly build
  // ill-formed bytes.
  std::string out;
  if (code_point < 0x80) {
    // U+0000 becomes one nul byte that counts toward the length, so the trimming test for it
    // compares a string of size 1, not an empty one.
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    // U+0085 takes this branch: 0x85 >> 6 is 2, giving C2, and the low six bits are 5, giving 85.
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    // U+1680 gives E1 9A 80: the top bits are 1, the middle six 0x1A and the low six 0.
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    // U+1F600 gives F0 9F 98 80: the top bits are 0, followed by 0x1F, 0x18 and 0.
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// Well-formed input, including the boundaries of every lead-byte range.
const std::vector<std::string> kWellFormed = {
    "",
    "plain ASCII",
    std::string("nul\0inside", 10),
    "\x7F",
    "\xC2\x80",          // U+0080, first two-byte
    "\xDF\xBF",          // U+07FF, last two-byte
    "\xE0\xA0\x80",      // U+0800, first three-byte
    "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
    "\xEE\x80\x80",      // U+E000, just above them
    "\xEF\xBF\xBF",      // U+FFFF
    "\xF0\x90\x80\x80",  // U+10000, first four-byte
    "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last scalar value
    "h\xC3\xA9llo \xE2\x80\x94 \xF0\x9F\x98\x80",
    "\xEF\xBF\xBD",  // U+FFFD itself
};

// One row of the table: `input` must decode to exactly `expected`, while `what` only names the row
// in a failure message. As `what` is a view, give it a literal or other text that outlives the
// table.
struct IllFormedCase {
  std::string_view what;
  std::string input;
  std::string expected;
};

// Each maximal ill-formed subpart becomes exactly one U+FFFD.
const std::vector<IllFormedCase> kIllFormed = {
    {"lone continuation byte", "\x80", replacements(1)},
    {"two lone continuation bytes", "\x80\xBF", replacements(2)},
    {"C0 is never a lead byte", "\xC0\xAF", replacements(2)},
    {"C1 is never a lead byte", "\xC1\xBF", replacements(2)},
    {"overlong three-byte slash", "\xE0\x80\xAF", replacements(3)},
    {"overlong four-byte slash", "\xF0\x80\x80\xAF", replacements(4)},
    {"overlong four-byte prefix", "\xF0\x80\x80", replacements(3)},
    {"truncated three-byte at end", "\xE0\xA0", replacements(1)},
    {"truncated three-byte before ASCII", std::string("\xE0\xA0") + "A", replacements(1) + "A"},
    {"truncated four-byte at end", "\xF0\x9F\x98", replacements(1)},
    {"truncated four-byte before ASCII", std::string("\xF0\x9F\x98") + "A", replacements(1) + "A"},
    {"truncated two-byte at end", "\xC2", replacements(1)},
    {"two-byte lead before ASCII", std::string("\xC2") + "A", replacements(1) + "A"},
    {"lead before a full sequence", "\xC2\xC2\x80", replacements(1) + "\xC2\x80"},
    {"high surrogate", "\xED\xA0\x80", replacements(3)},
    {"low surrogate", "\xED\xBF\xBF", replacements(3)},
    {"above U+10FFFF", "\xF4\x90\x80\x80", replacements(4)},
    {"F5 lead", "\xF5\x80\x80\x80", replacements(4)},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", replacements(5)},
    {"six-byte lead", "\xFC\x84\x80\x80\x80\x80", replacements(6)},
    {"FE", "\xFE", replacements(1)},
    {"FF", "\xFF", replacements(1)},
    {"truncated sequences between letters",
     std::string("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
     "a" + replacements(3) + "b" + replacements(1) + "c" + replacements(2) + "d"},
    {"overlongs in a row", std::string("\xC0\xAF\xE0\x80\xBF\xF0\x81\x82") + "A",
     replacements(8) + "A"},
    {"surrogates in a row", std::string("\xED\xA0\x80\xED\xBF\xBF\xED\xAF") + "A",
     replacements(8) + "A"},
    {"out of range, FF, stray continuations",
     std::string("\xF4\x91\x92\x93\xFF") + "A" + "\x80\xBF" + "B",
     replacements(5) + "A" + replacements(2) + "B"},
    {"valid text around an invalid byte", "caf\xC3\xA9 \xFF ok",
     "caf\xC3\xA9 " + replacements(1) + " ok"},
};

UNIT_TEST(utf8_well_formed_input_decodes_unchanged_and_is_valid) {
  for (const auto& input : kWellFormed) {
    CHECK_EQ(decode_utf8_lossy(input), input, "decoding well-formed input must not change it");
    // Decoding alone would miss one mistake: if EF BF BD were judged ill-formed as a whole, its
    // replacement would be the same three bytes. This check catches that.
    CHECK_MSG(is_valid_utf8(input), "well-formed input judged invalid: {}", runner::quoted(input));
  }
}

UNIT_TEST(utf8_each_maximal_ill_formed_subpart_becomes_one_replacement) {
  for (const auto& row : kIllFormed) {
    // In the row of overlongs, C0 AF E0 80 BF F0 81 82 yields eight replacements: 80 is below the
    // A0 that E0 requires and 81 below the 90 that F0 requires, so no lead byte takes a second
    // byte with it.
    CHECK_EQ(decode_utf8_lossy(row.input), row.expected, "decoding {}", row.what);
    // Each row holds at least one ill-formed subpart, and one is enough to fail the whole input,
    // however much valid text surrounds it.
    CHECK_MSG(!is_valid_utf8(row.input), "ill-formed input judged valid: {}", row.what);
  }
}

// Every code point with the White_Space property.
const std::vector<char32_t> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Look-alikes that are not White_Space: the C0 separators some libraries
// count as space, the zero-width characters, the byte order mark, U+FFFD.
const std::vector<char32_t> kNotWhiteSpace = {
    0x0000, 0x0008, 0x000E, 0x001C, 0x001D, 0x001E, 0x001F, 0x0021, 0x007F,
    0x0084, 0x0086, 0x009F, 0x00AD, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x200D,
    0x2027, 0x202A, 0x2060, 0x205E, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x1F600,
};

UNIT_TEST(utf8_white_space_property_matches_every_listed_code_point) {
  for (const char32_t c : kWhiteSpace) {
    CHECK_MSG(is_unicode_white_space(c), "U+{:04X} has White_Space", static_cast<unsigned>(c));
  }
  // Several entries sit right beside a range, which exposes a bound that is off by one: 0x0008 and
  // 0x000E enclose 0x0009 to 0x000D, and 0x1FFF and 0x200B enclose 0x2000 to 0x200A.
  for (const char32_t c : kNotWhiteSpace) {
    CHECK_MSG(!is_unicode_white_space(c), "U+{:04X} lacks White_Space", static_cast<unsigned>(c));
  }
}

UNIT_TEST(utf8_trim_removes_each_white_space_character_on_both_ends) {
  for (const char32_t c : kWhiteSpace) {
    const std::string space = encode(c);
    // Two in front make the forward loop repeat, the one at the back exercises the backward walk,
    // and the one between the letters must survive. With U+3000, three bytes long, 14 bytes shrink
    // to the 5 from offset 6 to 11.
    const std::string padded = space + space + "x" + space + "y" + space;
    // The result is a view into `padded`, which therefore has to be a named string that lives
    // through the check.
    CHECK_EQ(trim_unicode_white_space(padded), "x" + space + "y",
             "trimming U+{:04X} keeps the inner one", static_cast<unsigned>(c));
    // Here the forward loop consumes everything, so the backward loop has nothing left to look at.
    CHECK_MSG(trim_unicode_white_space(space).empty(), "U+{:04X} alone trims to nothing",
              static_cast<unsigned>(c));
  }
}

UNIT_TEST(utf8_trim_keeps_characters_without_white_space) {
  for (const char32_t c : kNotWhiteSpace) {
    // Real white space on both sides forces trimming to start and then to stop exactly at the
    // character under test, from either direction.
    const std::string text = std::string(" ").append(encode(c)).append("\n");
    CHECK_EQ(trim_unicode_white_space(text), encode(c), "trimming around U+{:04X}",
             static_cast<unsigned>(c));
  }
}

UNIT_TEST(utf8_trim_handles_multibyte_text_at_the_edges) {
  struct Row {
    std::string input;
    std::string expected;
  };
  // U+2028, U+200B and U+2029 are E2 80 A8, E2 80 8B and E2 80 A9, which differ only in the last
  // byte. A trim that judged less than the whole character would remove the middle one too.
  const std::vector<Row> rows = {
      {"", ""},
      {"x", "x"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {" \xF0\x9F\x98\x80\xE3\x80\x80", "\xF0\x9F\x98\x80"},
      {"\xC2\xA0\xC3\xA9\xC2\xA0", "\xC3\xA9"},
      {"\xE2\x80\xA8\xE2\x80\x8B\xE2\x80\xA9", "\xE2\x80\x8B"},
      {"\t\r\n", ""},
  };
  for (const auto& row : rows) {
    CHECK_EQ(trim_unicode_white_space(row.input), row.expected, "trimming {}",
             runner::quoted(row.input));
  }
}

}  // namespace
