#pragma once
// One case run on the calling thread: what it writes is kept for its report,
// and whatever it throws becomes its outcome.

#include "runner/descriptor.h"
#include "runner/reporter.h"

namespace runner {

/// Where a case's notes and diagnosis go while it runs.
enum class Capture {
  per_case,  ///< kept for the case's report
  none,      ///< straight to stderr as they come (--nocapture)
};

/// Runs `test` on the calling thread and returns its report: passed, failed
/// (a failed check, an exception of any kind, or an expected failure that
/// passed), ignored (it skipped itself), interrupted (a stop signal cut it
/// short) or not run (it declined to start). Only the diagnosis of a failed
/// case is kept. The case's own failures never escape; only
/// std::bad_alloc from building the report can.
CaseReport execute_case(const TestDescriptor& test, Capture capture);

}  // namespace runner
