#include "runner/check.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/registration.h"

namespace {

using testrunner::CheckFailure;
using testrunner::diagnostic;
using testrunner::quoted;

// Runs `body` and returns the failure it threw, or none when it returned.
template <typename Body>
std::optional<CheckFailure> failure_of(Body body) {
  try {
    body();
  } catch (const CheckFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

UNIT_TEST(quoted_escapes_quotes_backslashes_and_control_characters) {
  struct Row {
    std::string text;
    std::string_view expected;
  };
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
    CHECK_EQ(quoted(row.text), row.expected, "quoting {} bytes", row.text.size());
  }
}

UNIT_TEST(diagnostic_quotes_texts_and_prints_numbers_plainly) {
  const std::string text = "a\"b";
  const std::string_view view = "v";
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
  CHECK_EQ(diagnostic(std::optional<int>()), "None", "empty optional");
  CHECK_EQ(diagnostic(std::optional<int>(3)), "Some(3)", "optional int");
  CHECK_EQ(diagnostic(std::optional<std::string>("x\ty")), R"(Some("x\ty"))", "optional text");
}

UNIT_TEST(check_failure_reports_the_condition_as_written_and_its_line) {
  const unsigned line = __LINE__ + 1;
  const auto failure = failure_of([] { CHECK(1 + 1 == 3); });
  const auto& caught = testrunner::require(failure, "CHECK of a false condition must throw");
  CHECK_EQ(caught.message(), "assertion failed: 1 + 1 == 3", "message");
  CHECK_EQ(caught.where().line(), line, "line of the check");
  CHECK_MSG(!caught.values(), "a truth check carries no compared values");
  CHECK_EQ(caught.report(), fmt::format("assertion failed: 1 + 1 == 3\n  at {}:{}", __FILE__, line),
           "report");
  CHECK_MSG(!failure_of([] { CHECK(2 + 2 == 4); }), "a true condition does not throw");
}

UNIT_TEST(check_msg_formats_its_message_only_on_failure) {
  int formatted = 0;
  const auto counted = [&formatted] { return ++formatted; };
  CHECK_MSG(!failure_of([&] { CHECK_MSG(true, "never shown {}", counted()); }),
            "a true condition does not throw");
  CHECK_EQ(formatted, 0, "arguments of a passing check are not evaluated");
  const auto failure = failure_of([&] { CHECK_MSG(false, "got {} of {}", counted(), "items"); });
  CHECK_MSG(failure.has_value(), "a false condition throws");
  CHECK_EQ(failure->message(), "got 1 of items", "formatted message");
}

UNIT_TEST(check_eq_reports_message_and_both_values) {
  const unsigned line = __LINE__ + 2;
  const auto failure = failure_of([] {
    CHECK_EQ(std::string("left \"side\""), std::string("right\n"), "differ in {}", "case 7");
  });
  const auto& caught = testrunner::require(failure, "unequal values throw");
  CHECK_EQ(caught.message(), "differ in case 7", "message");
  const auto& values = testrunner::require(caught.values(), "the failure carries both values");
  CHECK_EQ(values.left, R"("left \"side\"")", "left value");
  CHECK_EQ(values.right, R"("right\n")", "right value");
  CHECK_EQ(caught.report(),
           fmt::format("differ in case 7\n  left: \"left \\\"side\\\"\"\n right: \"right\\n\"\n"
                       "  at {}:{}",
                       __FILE__, line),
           "report");

  const auto numbers = failure_of([] { CHECK_EQ(3, 4, "numbers"); });
  const auto& number_values =
      testrunner::require(testrunner::require(numbers, "3 != 4 throws").values(), "values");
  CHECK_EQ(number_values.left, "3", "left number");
  CHECK_EQ(number_values.right, "4", "right number");
}

UNIT_TEST(check_eq_evaluates_each_side_once) {
  int left_calls = 0;
  int right_calls = 0;
  const auto failure = failure_of([&] { CHECK_EQ(++left_calls, (++right_calls) + 10, "calls"); });
  CHECK_MSG(failure.has_value(), "1 != 11 throws");
  CHECK_EQ(left_calls, 1, "left side evaluations");
  CHECK_EQ(right_calls, 1, "right side evaluations");
  CHECK_EQ(failure->values()->left, "1", "the reported left value is the evaluated one");
}

UNIT_TEST(require_returns_the_value_or_fails_with_the_message) {
  CHECK_EQ(testrunner::require(std::optional<std::string>("kept"), "unused"), "kept", "value");
  CHECK_EQ(testrunner::require(std::optional<int>(0)), 0, "bare require of a present value");

  const auto failure =
      failure_of([] { testrunner::require(std::optional<int>(), "sentinel must exist"); });
  CHECK_MSG(failure.has_value(), "an absent value throws");
  CHECK_EQ(failure->message(), "sentinel must exist", "message");
  const auto bare = failure_of([] { testrunner::require(std::optional<int>()); });
  CHECK_MSG(bare.has_value(), "an absent value throws without a message too");
  CHECK_EQ(bare->message(), "required value is absent (got none)", "bare message");
}

}  // namespace
