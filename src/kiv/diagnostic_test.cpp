/*
 * Checks that one_line replaces each control byte singly and leaves printable and UTF-8 text
 * alone.
 */
#include "kiv/diagnostic.h"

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
  CHECK_EQ(one_line("1.2 \xc3\xa9 $(x)"), std::string("1.2 \xc3\xa9 $(x)"), "printable text");
}

}  // namespace
}  // namespace kiv
