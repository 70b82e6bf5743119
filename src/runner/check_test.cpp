/*
 * Tests the checks with the checks themselves: an inner check fails inside a lambda, failure_of()
 * turns the thrown CheckFailure into a value, and outer checks inspect its message, values and
 * line. The tests of elided() and quoted() call them directly, mostly with a limit of 96 so that
 * the cuts can be worked out by hand. Two tests compare against line numbers taken from __LINE__,
 * so their layout is part of what they test.
 */
#include "runner/check.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/registration.h"

namespace {

using runner::CheckFailure;
using runner::diagnostic;
using runner::quoted;

// Runs `body` and returns the failure it threw, or none when it returned.
template <typename Body>
std::optional<CheckFailure> failure_of(Body body) {
  // Only a CheckFailure becomes a result; another exception, such as the one skip() throws, passes
  // through and ends the calling test.
  try {
    body();
  } catch (const CheckFailure& failure) {
    // Copies the failure into the optional, so it outlives the handler.
    return failure;
  }
  return std::nullopt;
}

UNIT_TEST(quoted_escapes_quotes_backslashes_and_control_characters) {
  struct Row {
    // An owning string with an explicit length lets a row hold a zero byte; built from a bare
    // literal, the text would end at that zero.
    std::string text;
    std::string_view expected;
  };
  // The last two rows hold bytes of 0x80 and above, which stay unescaped even when, like 0xFF,
  // they are not valid UTF-8.
  const std::vector<Row> rows = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("nul\0byte", 8), R"("nul\0byte")"},
      {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"raw \xFF byte", "\"raw \xFF byte\""},
  };
  for (const auto& row : rows) {
    CHECK_EQ(runner::quoted(row.text), row.expected, "quoting {} bytes", row.text.size());
  }
}

UNIT_TEST(elided_keeps_head_and_tail_within_the_limit_at_character_boundaries) {
  using runner::elided;
  struct Row {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // With a limit of 96, 32 bytes are shown: 16 at each end.
  const std::string abc = std::string(60, 'a') + std::string(60, 'z');
  // The text has 118 bytes, with the accents at bytes 15-16 and 101-102. The head cut at 16 lands
  // on a continuation byte and steps back to 15; the tail cut at 118 - 16 = 102 steps forward to
  // 103. That leaves out 103 - 15 = 88 bytes.
  const std::string accents =
      std::string(15, 'a') + "\xC3\xA9" + std::string(84, 'b') + "\xC3\xA9" + std::string(15, 'z');
  const std::vector<Row> rows = {
      {"short", 96, "short"},
      {std::string(96, 'x'), 96, std::string(96, 'x')},
      {abc, 96, std::string(16, 'a') + "[\u2026 88 bytes elided \u2026]" + std::string(16, 'z')},
      // A two-byte character straddling a cut is left out whole, never split.
      {accents, 96,
       std::string(15, 'a') + "[\u2026 88 bytes elided \u2026]" + std::string(15, 'z')},
  };
  for (const auto& row : rows) {
    const std::string shown = elided(row.text, row.limit);
    CHECK_EQ(shown, row.expected, "{} bytes within {}", row.text.size(), row.limit);
    CHECK_MSG(shown.size() <= row.limit, "{} bytes shown for a limit of {}", shown.size(),
              row.limit);
  }
  // The default limit of 65536 less 64 for the marker shows 65472 bytes, so 5242880 - 65472 =
  // 5177408 are left out.
  const std::string flood(5 << 20, 'x');
  CHECK_EQ(elided(flood).size(),
           std::size_t{65472} + std::string("[\u2026 5177408 bytes elided \u2026]").size(),
           "the default limit");
}

UNIT_TEST(quoted_elides_the_middle_of_a_long_value_between_two_quoted_pieces) {
  // Each control byte takes six bytes quoted, so fewer of them fit.
  const std::string controls(200, '\x01');
  // 96 less 64 for the marker and 4 for the quotes leaves 28, or 14 for each half. A third escape
  // would need 15, so four of the 200 bytes are shown.
  const std::string shown = quoted(controls, 96);
  CHECK_EQ(shown, R"("\u{1}\u{1}"[… 196 bytes elided …]"\u{1}\u{1}")",
           "two five-byte escapes fit in each half of the 28 bytes left for text");
  CHECK_EQ(quoted(std::string(30, 'q'), 96), "\"" + std::string(30, 'q') + "\"",
           "a value that fits is whole");
  // Plain letters do not grow when quoted, so each half holds 14 of them and 200 - 28 = 172 are
  // left out.
  const std::string long_text = std::string(100, 'h') + std::string(100, 't');
  CHECK_EQ(quoted(long_text, 96),
           fmt::format("\"{}\"[\u2026 172 bytes elided \u2026]\"{}\"", std::string(14, 'h'),
                       std::string(14, 't')),
           "head and tail quoted apart");
}

UNIT_TEST(check_messages_show_long_texts_elided_and_other_values_unchanged) {
  // The limit applies to each text argument, not to the finished message: 65472 bytes of the flood
  // remain, 32736 at each end, and the words around them come on top.
  const std::string flood(1 << 20, 'f');
  const auto failure = failure_of([&] { CHECK_MSG(false, "got {} and {}", flood, 42); });
  CHECK_MSG(failure.has_value(), "the check failed");
  CHECK_EQ(failure->message(),
           "got " + std::string(32736, 'f') + "[\u2026 983104 bytes elided \u2026]" +
               std::string(32736, 'f') + " and 42",
           "the message");
  const auto equal = failure_of([&] { CHECK_EQ(flood, std::string("x"), "compared"); });
  // The && chain tests both optionals before reading through them.
  CHECK_MSG(equal && equal->values() && equal->values()->left.size() <= 64 * 1024,
            "a long compared value is elided too");
}

UNIT_TEST(diagnostic_quotes_texts_and_prints_numbers_plainly) {
  const std::string text = "a\"b";
  const std::string_view view = "v";
  // A pointer and a literal both convert to string_view, so they are quoted as text rather than
  // printed as an address or an array.
  const char* pointer = "p\n";
  CHECK_EQ(diagnostic(text), R"("a\"b")", "std::string");
  CHECK_EQ(diagnostic(view), R"("v")", "std::string_view");
  CHECK_EQ(diagnostic(pointer), R"("p\n")", "const char*");
  CHECK_EQ(diagnostic("literal"), R"("literal")", "a literal");
  CHECK_EQ(diagnostic(42), "42", "int");
  CHECK_EQ(diagnostic(-1), "-1", "negative int");
  CHECK_EQ(diagnostic(std::int64_t{1} << 40), "1099511627776", "int64");
  CHECK_EQ(diagnostic(std::size_t{7}), "7", "size_t");
  CHECK_EQ(diagnostic(true), "true", "bool");
  // A filled optional is rendered by calling diagnostic() again on its value, which is why the
  // optional text below comes out quoted and escaped.
  CHECK_EQ(diagnostic(std::optional<int>()), "std::nullopt", "empty optional");
  CHECK_EQ(diagnostic(std::optional<int>(3)), "3", "optional int");
  CHECK_EQ(diagnostic(std::optional<std::string>("x\ty")), R"("x\ty")", "optional text");
}

UNIT_TEST(check_failure_reports_the_condition_as_written_and_its_line) {
  // The CHECK must stay on the line right after this one; a line put between them breaks the
  // expected number.
  const unsigned line = __LINE__ + 1;
  const auto failure = failure_of([] { CHECK(1 + 1 == 3); });
  const auto& caught = runner::require(failure, "CHECK of a false condition must throw");
  CHECK_EQ(caught.message(), "assertion failed: 1 + 1 == 3", "message");
  CHECK_EQ(caught.where().line(), line, "line of the check");
  CHECK_MSG(!caught.values(), "a truth check carries no compared values");
  CHECK_EQ(caught.report(), fmt::format("assertion failed: 1 + 1 == 3\n  at {}:{}", __FILE__, line),
           "report");
  CHECK_MSG(!failure_of([] { CHECK(2 + 2 == 4); }), "a true condition does not throw");
}

UNIT_TEST(check_msg_formats_its_message_only_on_failure) {
  int formatted = 0;
  // Counts its own calls, so the count shows whether the macro evaluated the message arguments at
  // all.
  const auto counted = [&formatted] { return ++formatted; };
  CHECK_MSG(!failure_of([&] { CHECK_MSG(true, "never shown {}", counted()); }),
            "a true condition does not throw");
  CHECK_EQ(formatted, 0, "arguments of a passing check are not evaluated");
  const auto failure = failure_of([&] { CHECK_MSG(false, "got {} of {}", counted(), "items"); });
  CHECK_MSG(failure.has_value(), "a false condition throws");
  // The 1 shows that this was the first call of counted(): the passing check made none, and the
  // failing one made exactly one.
  CHECK_EQ(failure->message(), "got 1 of items", "formatted message");
}

UNIT_TEST(check_eq_reports_message_and_both_values) {
  // The + 2 points at the CHECK_EQ inside the lambda, so the lines from here to that check must
  // keep their spacing.
  const unsigned line = __LINE__ + 2;
  const auto failure = failure_of([] {
    CHECK_EQ(std::string("left \"side\""), std::string("right\n"), "differ in {}", "case 7");
  });
  const auto& caught = runner::require(failure, "unequal values throw");
  CHECK_EQ(caught.message(), "differ in case 7", "message");
  // require() returns by value; binding the result to a const reference keeps it alive to the end
  // of the test.
  const auto& values = runner::require(caught.values(), "the failure carries both values");
  CHECK_EQ(values.left, R"("left \"side\"")", "left value");
  CHECK_EQ(values.right, R"("right\n")", "right value");
  CHECK_EQ(caught.report(),
           fmt::format("differ in case 7\n  left: \"left \\\"side\\\"\"\n right: \"right\\n\"\n"
                       "  at {}:{}",
                       __FILE__, line),
           "report");
  const runner::CaseFailure parts = caught.failure();
  CHECK_EQ(parts.message, "differ in case 7", "the failure's message alone");
  // Falls back to a placeholder so that missing values fail this check instead of reading an empty
  // optional.
  CHECK_EQ(parts.values.has_value() ? parts.values->right : "(none)", R"("right\n")",
           "the failure's right value");
  CHECK_EQ(parts.file, std::string(__FILE__), "the failure's file");
  CHECK_EQ(parts.line, line, "the failure's line");

  const auto numbers = failure_of([] { CHECK_EQ(3, 4, "numbers"); });
  // The inner require() returns a temporary failure, which lives until the outer call has copied
  // its values.
  const auto& number_values =
      runner::require(runner::require(numbers, "3 != 4 throws").values(), "values");
  CHECK_EQ(number_values.left, "3", "left number");
  CHECK_EQ(number_values.right, "4", "right number");
}

UNIT_TEST(check_eq_evaluates_each_side_once) {
  int left_calls = 0;
  int right_calls = 0;
  // Compares 1 with 0 + 1 + 10 = 11. The sides have separate counters, so the order in which they
  // are evaluated does not matter.
  const auto failure = failure_of([&] { CHECK_EQ(++left_calls, (++right_calls) + 10, "calls"); });
  CHECK_MSG(failure.has_value(), "1 != 11 throws");
  CHECK_EQ(left_calls, 1, "left side evaluations");
  CHECK_EQ(right_calls, 1, "right side evaluations");
  // Evaluating the operand again for the report would show 2 here.
  CHECK_EQ(failure->values()->left, "1", "the reported left value is the evaluated one");
}

UNIT_TEST(require_returns_the_value_or_fails_with_the_message) {
  CHECK_EQ(runner::require(std::optional<std::string>("kept"), "unused"), "kept", "value");
  // Zero is a present value: require() tests whether the optional holds something, not whether
  // that is true.
  CHECK_EQ(runner::require(std::optional<int>(0)), 0, "bare require of a present value");

  const auto failure =
      failure_of([] { runner::require(std::optional<int>(), "sentinel must exist"); });
  CHECK_MSG(failure.has_value(), "an absent value throws");
  CHECK_EQ(failure->message(), "sentinel must exist", "message");
  // Without a message, the overload that takes only a location is chosen, and it supplies its own
  // fixed text.
  const auto bare = failure_of([] { runner::require(std::optional<int>()); });
  CHECK_MSG(bare.has_value(), "an absent value throws without a message too");
  CHECK_EQ(bare->message(), "required value is absent (got none)", "bare message");
}

}  // namespace
