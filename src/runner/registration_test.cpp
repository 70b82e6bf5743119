/*
 * Checks that static registration yields a sorted list with the right source positions, that the
 * order check rejects unsorted and repeated names, and that case_function turns a plain function
 * into a case result. The first test looks up its own registration, so its name, file name and
 * line are part of what it checks.
 */
#include "runner/registration.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>

#include "runner/check.h"
#include "runner/descriptor.h"

namespace {

using runner::TestDescriptor;

// The + 1 points at the UNIT_TEST on the next line, whose macro records its own __LINE__. Anything
// inserted between the two lines breaks the start and end line checks.
constexpr unsigned kSelfLine = __LINE__ + 1;
UNIT_TEST(registration_lists_cases_sorted_with_their_source_and_kind) {
  const auto tests = runner::registered_tests();
  CHECK_MSG(runner::is_sorted_and_unique(tests), "registered cases in ascending byte order");
  const auto self = std::find_if(tests.begin(), tests.end(), [](const TestDescriptor& t) {
    return t.name == "registration_lists_cases_sorted_with_their_source_and_kind";
  });
  CHECK_MSG(self != tests.end(), "this case is registered");
  CHECK_MSG(std::string_view(self->source_file).ends_with("registration_test.cpp"),
            "source file: {}", self->source_file);
  CHECK_EQ(self->start_line, kSelfLine, "start line");
  CHECK_EQ(self->end_line, kSelfLine, "end line");
  // Registration sets the columns to 1 and 1 plus the name's length, so their difference is the
  // length.
  CHECK_EQ(self->end_column - self->start_column, unsigned(self->name.size()), "name span");
  CHECK(!self->ignored);
  CHECK(self->kind == runner::TestKind::unit);
  CHECK(self->expected_failure == runner::ExpectedFailure::none);
  CHECK(self->function != nullptr);
}

// A descriptor with only its name set.
constexpr TestDescriptor named(std::string_view name) {
  TestDescriptor test;
  test.name = name;
  return test;
}

// A registry literal like the suite's, checked at compile time.
constexpr std::array<TestDescriptor, 3> kSortedRegistry = {named("a_case"), named("b_case"),
                                                           named("b_case_longer")};
// A name sorts before any longer name it is a prefix of, so b_case must precede b_case_longer.
static_assert(runner::is_sorted_and_unique(kSortedRegistry));

UNIT_TEST(registry_order_check_rejects_unsorted_and_duplicate_names) {
  struct Row {
    std::vector<std::string_view> names;
    bool expected;
  };
  const std::vector<Row> rows = {
      {{}, true},
      {{"only"}, true},
      {{"a", "b", "c"}, true},
      {{"B_upper", "a_lower"}, true},  // byte order: upper case first
      {{"a_lower", "B_upper"}, false},
      {{"a", "c", "b"}, false},
      {{"same", "same"}, false},
      {{"ab", "a"}, false},
  };
  for (const auto& row : rows) {
    std::vector<TestDescriptor> registry;
    for (const auto name : row.names) registry.push_back(named(name));
    CHECK_EQ(runner::is_sorted_and_unique(registry), row.expected, "names {}",
             fmt::join(row.names, ", "));
  }
}

int body_calls = 0;
void counted_body() {
  ++body_calls;
}

UNIT_TEST(case_function_runs_the_body_and_passes) {
  // The counter lives as long as the process, so the test compares the increase, which stays 1 if
  // the case is run repeatedly.
  const int before = body_calls;
  const auto result = runner::case_function<&counted_body>();
  CHECK_EQ(body_calls, before + 1, "the body ran once");
  CHECK_MSG(!result.failure, "a body that returns passes");
  CHECK_EQ(runner::CaseResult::fail("why").failure, std::optional<std::string>("why"),
           "a returned failure keeps its message");
}

}  // namespace
