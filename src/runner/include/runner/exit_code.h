#pragma once
// The exit statuses a test program ends with.

namespace runner {

/// Process exit statuses of a run; a run stopped by signal N ends with 128 + N.
enum ExitCode : int { kAllPassed = 0, kSomeFailed = 1, kUsageError = 2, kNoTestsMatched = 4 };

}  // namespace runner
