#pragma once
// Self-registration for the project's own unit tests, so a test file only
// declares its cases. The suite itself uses a static table instead
// (support/case_registry.h): its cases are fixed, so the compiler checks
// their number, order and unique names, and the registry exists before any
// static initialiser runs, whatever the link order.
//
//   UNIT_TEST(parses_plain_versions) { CHECK(parse("1.2.3")); }
//   UNIT_TEST_NAMED(prints_reference, "kiv::prints_reference", runner::Run::ignored) { ... }

#include <vector>

#include "runner/descriptor.h"

namespace runner {

/// Whether a registered case runs by default or only with --ignored.
enum class Run { normally, ignored };

/// Adds one case to the process-wide list at static-initialisation time.
struct Registration {
  Registration(std::string_view name, std::string_view file, unsigned line, CaseFunction function,
               Run run = Run::normally);
};

/// All registered cases, sorted by name. Duplicate names abort at start-up.
std::vector<TestDescriptor> registered_tests();

}  // namespace runner

#define TESTRUNNER_CAT2(a, b) a##b
#define TESTRUNNER_CAT(a, b) TESTRUNNER_CAT2(a, b)

/// Declares and registers a unit test named after its identifier.
#define UNIT_TEST(ident) UNIT_TEST_NAMED(ident, #ident, ::runner::Run::normally)

/// Declares and registers a unit test with an explicit name and run mode.
#define UNIT_TEST_NAMED(ident, name, run)                                    \
  static void ident();                                                       \
  static const ::runner::Registration TESTRUNNER_CAT(ident, _registration_){ \
      name, __FILE__, __LINE__, &::runner::case_function<&ident>, run};      \
  static void ident()
