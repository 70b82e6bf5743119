#pragma once
// The test runner: parses its command line, selects cases from a registry,
// runs them on a pool of worker threads, captures their output and reports.

#include <exception>
#include <ostream>
#include <span>
#include <string_view>

#include "platform/subprocess.h"
#include "runner/descriptor.h"
#include "runner/options.h"

namespace runner {

/// Process exit statuses of `run`; a run stopped by signal N ends with 128 + N.
enum ExitCode : int { kAllPassed = 0, kSomeFailed = 1, kUsageError = 2, kNoTestsMatched = 4 };

/// Runs the selection of `registry` that `argv` asks for and returns the
/// process exit status: 0 all passed, 1 any failed, 2 bad command line, 4 no
/// case matched under --no-tests=fail, 128 + N when signal N (SIGINT,
/// SIGTERM, SIGHUP or any other that would end the process) from outside
/// the cases' child processes stopped the run; when the report cannot be written to
/// stdout the run stops as on a signal and ends with 141 for a closed pipe,
/// 1 for any other write error. It first prepares the process
/// (platform::prepare_process_start). `registry` must stay alive for the
/// call; `program` names the program and feeds its --help. Call it before
/// starting any thread of your own. Never throws.
int run(int argc, const char* const* argv, std::span<const TestDescriptor> registry,
        const ProgramInfo& program = {});

/// run() for a program's main: the arguments are those of this process as
/// UTF-8 (platform::CommandLine; on Windows not the narrow `argv`, which
/// the ANSI code page has mangled). Returns kUsageError, with the reason on
/// stderr, when they cannot be read; else as run(). Never throws.
int run_main(int argc, char** argv, std::span<const TestDescriptor> registry,
             const ProgramInfo& program = {});

/// The stream a case writes its diagnostics to: captured per case and shown
/// with a failure, or printed live to stderr under --nocapture or outside a
/// case. Each `<<` of a whole line is safe against other threads.
std::ostream& case_stderr();

/// Writes `text` as a note for the person running the cases (a line feed
/// is added when it has none): among the case's notes as case_stderr()
/// would, and in the closing summary even when the case passes. Outside a
/// case, and under --nocapture, it goes to stderr at once.
void case_note(std::string_view text);

/// True when the run was asked to diagnose failures (--diagnose, or the
/// program's diagnose variable): cases may then record what they did in
/// case_diagnosis() and keep their files when they fail.
bool diagnosing();

/// The stream a case writes its diagnosis to: shown only if the case fails,
/// after its notes and before its failure message (under --nocapture, and
/// outside a case, it is stderr).
std::ostream& case_diagnosis();

/// Adds `text` to the case's diagnosis as case_diagnosis() does; where that
/// is stderr (--nocapture), `text` is made terminal-safe first, since it
/// holds what tested programs wrote (see terminal_safe).
void case_diagnose(std::string_view text);

/// The limits the command line sets for child processes that cases start
/// (--timeout, --output-grace); the defaults outside a run.
const platform::ChildLimits& child_limits();

/// How many worker threads run the cases (1 when the main thread does);
/// for messages that depend on it, such as a reached process limit.
std::size_t worker_threads();

/// Thrown by a case that does not begin its work because the run is being
/// stopped; the runner counts the case as not run rather than failed.
class CaseNotStarted : public std::exception {
 public:
  const char* what() const noexcept override { return "not started: the run is being stopped"; }
};

/// Blocks until every case listed before the running one has ended, so that
/// cases take a shared resource (the environment lock) in run order whatever
/// the number of threads. Returns at once on a thread that runs no case, or
/// when its case already has its turn. Never throws.
void await_turn();

/// Throws CaseNotStarted once the run has been interrupted; otherwise does
/// nothing. For the start of a case's work, e.g. right after waiting for a
/// lock that other cases hold.
void throw_if_run_stopping();

}  // namespace runner
