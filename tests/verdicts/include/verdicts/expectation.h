#pragma once
// What a case must report in one suite run, and how a run falls short of it.

#include <optional>
#include <string>
#include <string_view>

#include "verdicts/suite_run.h"

namespace verdicts {

/// A case's expected verdict. For a failure, the exact text of its report
/// before the location: the message, then for an equality check
/// "\n  left: L\n right: R". "{QRX_HOME}" and "{ZEDODE_PLUGIN_ROOT}" in it
/// stand for the test home of the run (both variables name it).
struct Expectation {
  bool passes = true;
  std::string failure;
};

/// The case passes.
Expectation passes();
/// The case fails with exactly `message` (a truth or presence check).
Expectation fails(std::string_view message);
/// The case fails at an equality check with `message` and both rendered values.
Expectation fails_equal(std::string_view message, std::string_view left, std::string_view right);

/// Why case `name` in `outcome` does not meet `expected`, or none: missing
/// verdict, other verdict, other report text, or no location in the report.
/// Against the Windows suite (suite_system()), a '\' in a path below the
/// test home reads as '/' on both sides.
std::optional<std::string> mismatch(const SuiteOutcome& outcome, std::string_view name,
                                    const Expectation& expected);

}  // namespace verdicts
