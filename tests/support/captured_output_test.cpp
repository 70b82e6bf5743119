/*
 * Checks how captured stdout and stderr bytes become text, which texts count as blank, and how an
 * exit status is formatted. The cases build their CapturedOutput values by hand, so no child
 * process has to run. Decoding and the blank test are checked apart first and then chained, since
 * an invalid byte reaches the blank test as U+FFFD.
 */
#include "support/captured_output.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/subprocess.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

using support::CapturedOutput;
using support::ExitStatus;
using support::is_blank;

// In stdout, FF can never begin a UTF-8 sequence and becomes one U+FFFD, while the valid pair C3
// A9 after it is kept. In stderr, C0 is never a valid lead byte and AF is then a stray
// continuation byte, so each gets its own replacement.
UNIT_TEST(stdout_text_and_stderr_text_decode_their_own_stream) {
  const CapturedOutput output{
      .status = ExitStatus::exited(0), .stdout = "out \xFF\xC3\xA9", .stderr = "err \xC0\xAF"};
  CHECK_EQ(support::stdout_text(output), "out \xEF\xBF\xBD\xC3\xA9", "stdout, one replacement");
  CHECK_EQ(support::stderr_text(output), "err \xEF\xBF\xBD\xEF\xBF\xBD",
           "stderr, two replacements");
}

UNIT_TEST(blank_output_test_accepts_only_unicode_white_space) {
  const std::vector<std::string_view> blank = {
      "",
      "\n",
      "  \t  ",
      "\r\n\v\f",
      "\xC2\xA0",                  // no-break space
      "\xC2\x85",                  // next line
      "\xE1\x9A\x80",              // ogham space mark
      "\xE2\x80\x80\xE2\x80\x8A",  // en quad, hair space
      "\xE2\x80\xA8\xE2\x80\xA9",  // line and paragraph separators
      "\xE2\x80\xAF\xE2\x81\x9F",  // narrow no-break, medium mathematical space
      "\xE3\x80\x80",              // ideographic space
  };
  for (const auto text : blank) {
    CHECK_MSG(is_blank(text), "blank: {}", runner::quoted(text));
  }
  // The NUL entry needs its explicit length: built from the bare literal, the view would stop at
  // the NUL and be empty, which is blank.
  const std::vector<std::string_view> not_blank = {
      "x",
      " \n x \n",
      "\x1C",  // file separator: a C0 control, not White_Space
      "\x1F",
      "\xE2\x80\x8B",  // zero width space
      "\xEF\xBB\xBF",  // byte order mark
      "\xEF\xBF\xBD",  // replacement character
      std::string_view("\0", 1),
  };
  for (const auto text : not_blank) {
    CHECK_MSG(!is_blank(text), "not blank: {}", runner::quoted(text));
  }
}

UNIT_TEST(blank_output_test_fails_output_with_an_invalid_byte) {
  const CapturedOutput output{.status = ExitStatus::exited(0), .stdout = " \xFF\n", .stderr = ""};
  CHECK_MSG(!is_blank(support::stdout_text(output)), "U+FFFD from an invalid byte is not blank");
  // The streams are swapped here: the invalid byte is in stderr, so stdout alone decides the
  // result.
  const CapturedOutput bad_stderr{
      .status = ExitStatus::exited(0), .stdout = " \n", .stderr = "\xFF"};
  CHECK_MSG(is_blank(support::stdout_text(bad_stderr)), "stderr does not count");
}

UNIT_TEST(decoded_text_borrows_well_formed_output_and_owns_a_repaired_copy) {
  const CapturedOutput output{
      .status = ExitStatus::exited(0), .stdout = "caf\xC3\xA9", .stderr = "bad \xFF"};
  const support::DecodedText good = support::stdout_text(output);
  // Equal data pointers prove borrowing, which comparing the text could not. The view is therefore
  // valid only while `output` lives.
  CHECK_MSG(good.view().data() == output.stdout.data(), "well-formed output is not copied");
  const support::DecodedText repaired = support::stderr_text(output);
  CHECK_MSG(repaired.view().data() != output.stderr.data(), "ill-formed output is decoded");
  // A copy keeps its own decoded text: moving the original cannot leave it dangling.
  support::DecodedText copy = repaired;
  // The repaired text is 7 bytes, short enough for the inline buffer of common std::string
  // implementations, so a move can change its address; a view stored beside the string would still
  // point at the old place.
  const support::DecodedText moved = std::move(copy);
  CHECK_EQ(moved, "bad \xEF\xBF\xBD", "the repaired copy survives a move");
  CHECK_EQ(fmt::format("[{}]", good), "[caf\xC3\xA9]", "formats as plain text");
}

UNIT_TEST(exit_status_formats_in_its_diagnostic_form) {
  CHECK_EQ(fmt::format("{}", ExitStatus::exited(1)), "exit status: 1", "exit code");
  if (!platform::posix_signals())
    runner::skip("the exit code passed; no child ends by a signal here");
  CHECK_EQ(fmt::format("status {}", ExitStatus::signaled(9)), "status signal: 9 (SIGKILL)",
           "signal");
}

}  // namespace
