#pragma once
// The test runner: parses its command line, selects cases from a registry,
// runs them on a pool of worker threads, captures their output and reports.

#include <ostream>
#include <span>

#include "runner/descriptor.h"

namespace testrunner {

/// Process exit statuses of `run`.
enum ExitCode : int { kAllPassed = 0, kSomeFailed = 1, kUsageError = 2 };

/// Runs the selection of `registry` that `argv` asks for and returns the
/// process exit status: 0 all passed, 1 any failed, 2 bad command line.
/// `registry` must stay alive for the call. Never throws.
int run(int argc, const char* const* argv, std::span<const TestDescriptor> registry);

/// The stream a case writes its diagnostics to: captured per case and shown
/// with a failure, or printed live to stderr under --nocapture or outside a
/// case. Each `<<` of a whole line is safe against other threads.
std::ostream& case_stderr();

}  // namespace testrunner
