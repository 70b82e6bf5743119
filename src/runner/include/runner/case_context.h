#pragma once
// What a running case calls on the runner: where its diagnostics go, what the
// run asked of it (--diagnose, the child limits) and how many threads run the
// cases. The runner's entry point for main() is in runner.h.

#include <cstddef>
#include <exception>
#include <ostream>
#include <string_view>

#include "platform/subprocess.h"

namespace runner {

/// The stream a case writes its diagnostics to: captured per case and shown
/// with a failure, or printed live to stderr under --nocapture or outside a
/// case. Each `<<` of a whole line is safe against other threads.
std::ostream& case_stderr();

/// Writes `text` as a note for the person running the cases (a line feed
/// is added when it has none): among the case's notes as case_stderr()
/// would, and in the closing summary even when the case passes. Outside a
/// case, and under --nocapture, it goes to stderr at once.
void case_note(std::string_view text);

/// Says that the case leaves `what` on the system: something it made and
/// could not remove, and why (a leak, which fails the case). A case that
/// would pass, or skip itself, fails with `what` as its message; a failed or
/// interrupted case shows it after its notes, before its own failure.
/// Outside a case it goes to stderr at once. Throws only std::bad_alloc.
void case_left_behind(std::string_view what);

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
/// stopped (as the environment lock does once the run stops); the runner
/// counts the case as not run rather than failed.
class CaseNotStarted : public std::exception {
 public:
  const char* what() const noexcept override { return "not started: the run is being stopped"; }
};

// The runner's turns, for a lock that every case of a program takes: the
// program's main hands these two steps to that lock, so that the cases take
// it in run order and a seed replays the same work in the same order at any
// thread count.

/// Blocks until every case listed before this thread's case has ended and
/// been reported; returns at once on a thread that runs no case, or when its
/// case already has its turn. Never throws.
void await_case_turn();

/// Throws CaseNotStarted when no further case may start (a stop signal, or
/// a failure under --fail-fast), so that a case that waited for its turn
/// meanwhile does not begin; else returns. Never throws anything else.
void refuse_if_run_stopping();

}  // namespace runner
