#include "runner/registration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace runner {
namespace {

// A function-local static sidesteps the static-initialisation order between
// the test files that register and this one.
std::vector<TestDescriptor>& registry() {
  static std::vector<TestDescriptor> tests;
  return tests;
}

}  // namespace

Registration::Registration(std::string_view name, std::string_view file, unsigned line,
                           CaseFunction function, Run run) {
  TestDescriptor test;
  test.name = name;
  test.source_file = file;
  test.start_line = test.end_line = line;
  test.start_column = 1;
  test.end_column = 1 + static_cast<unsigned>(name.size());
  test.ignored = run == Run::ignored;
  test.kind = TestKind::unit;
  test.function = function;
  registry().push_back(test);
}

std::vector<TestDescriptor> registered_tests() {
  auto tests = registry();
  std::sort(tests.begin(), tests.end(),
            [](const TestDescriptor& a, const TestDescriptor& b) { return a.name < b.name; });
  const auto duplicate = std::adjacent_find(
      tests.begin(), tests.end(),
      [](const TestDescriptor& a, const TestDescriptor& b) { return a.name == b.name; });
  if (duplicate != tests.end()) {
    // Two cases with one name would make exact selection ambiguous.
    std::fprintf(stderr, "duplicate test name: %s\n", std::string(duplicate->name).c_str());
    std::abort();
  }
  return tests;
}

}  // namespace runner
