/*
 * Checks that diagnostic texts come out as one short line, whatever the input or exception held.
 */
#include "kiv/diagnostic.h"

#include <new>
#include <stdexcept>
#include <string>

#include "runner/check.h"
#include "runner/registration.h"

namespace kiv {
namespace {

UNIT_TEST(diagnostic_one_line_replaces_control_characters_only) {
  // The literal is split because "\x7fd" would be read as one longer hex escape.
  CHECK_EQ(one_line("a\nb\r\tc\x7f"
                    "d"),
           std::string("a?b??c?d"), "control characters");
  // The bytes of "é" lie above 0x7F and must not be taken for control characters.
  CHECK_EQ(one_line("1.2 \xc3\xa9 $(x)"), std::string("1.2 \xc3\xa9 $(x)"), "printable text");
}

UNIT_TEST(diagnostic_excerpt_cuts_long_text_on_a_character_boundary) {
  CHECK_EQ(excerpt("short", 10), std::string("short"), "short text stays whole");
  // The number in brackets is the length before the cut, not what was left out.
  CHECK_EQ(excerpt(std::string(300, 'x'), 4), std::string("xxxx... (300 bytes)"), "cut");
  // "é" is two bytes; a cut inside it steps back before it.
  CHECK_EQ(excerpt("abc\xc3\xa9z", 4), std::string("abc... (6 bytes)"), "no split character");
  CHECK_EQ(excerpt("a\nb", 10), std::string("a?b"), "one line");
}

UNIT_TEST(diagnostic_describes_running_out_of_memory_in_words) {
  CHECK_EQ(describe_error(std::bad_alloc()), std::string("out of memory"), "bad_alloc");
  CHECK_EQ(describe_error(std::runtime_error("open x:\nNo")), std::string("open x:?No"), "other");
}

}  // namespace
}  // namespace kiv
