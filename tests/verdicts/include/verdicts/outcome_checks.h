#pragma once
// What the verdict tests say of any suite run and check after it, whatever
// the fault: its status in diagnostic form, a short description for failure
// messages, and that nothing the run started or made is left.

#include <cstddef>
#include <string>
#include <string_view>

#include "verdicts/suite_run.h"

namespace verdicts {

/// The diagnostic form of exit code `code`, to compare statuses in checks.
std::string exited(int code);

/// The run's status and the first 3000 bytes of its stdout and stderr.
std::string describe(const SuiteOutcome& run);

/// Fails the test unless the double logged a process and every process it
/// was or started has ended.
void check_no_process_left(const SuiteOutcome& run);

/// check_no_process_left, then fails the test unless TMPDIR is empty.
void check_nothing_left(const SuiteOutcome& run);

/// check_nothing_left, then fails the test unless every home the double ran
/// in is gone, wherever it was: nothing re-created one after its removal.
void check_nothing_outlived(const SuiteOutcome& run);

/// How often `needle` occurs in `text`, counting from left to right without
/// overlaps.
std::size_t occurrences(std::string_view text, std::string_view needle);

}  // namespace verdicts
