#pragma once
// Turns run events into the pretty, terse or JSON-lines output. The runner
// calls one reporter from several threads, always under its own lock.

#include <cstddef>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/failure.h"
#include "runner/options.h"

namespace runner {

/// How one case ended. `interrupted`: a stop signal cut it short;
/// `not_run`: it declined to start because the run was being stopped.
enum class Outcome { passed, failed, ignored, interrupted, not_run };

/// The result of one case, as reported.
struct CaseReport {
  std::string name;
  Outcome outcome = Outcome::passed;
  double seconds = 0;
  std::string captured;  ///< what the case wrote through case_stderr()
  /// Why a failed or interrupted case did not pass; for an ignored case
  /// the reason it was skipped as the message (empty when it was marked
  /// ignored).
  CaseFailure failure;
  /// What a failed case wrote through case_diagnosis(); empty otherwise.
  std::string diagnosis = {};
  /// What the case wrote through case_note(), also part of `captured`.
  std::string user_notes = {};

  /// Notes, diagnosis and the failure's text as one text, each ending its line.
  std::string full_report() const;
};

/// Facts about a run named before its cases, each a key and a text: what it
/// judges, the seed of a shuffled order. Tools get them as members of the
/// JSON start event and JUnit properties.
using RunFacts = std::vector<std::pair<std::string, std::string>>;

/// What a run is about to do.
struct RunStart {
  std::size_t count = 0;  ///< cases selected (to run, or to report as ignored)
  RunFacts facts = {};
};

/// A case that both passed and failed when the selection ran repeatedly.
struct FlakyCase {
  std::string name;
  std::size_t passed = 0;
  std::size_t runs = 0;
};

/// How many failures of one case a run reports in full; later failures of
/// the same case are counted, so that --repeat cannot grow the report with N.
inline constexpr std::size_t kFullReportsPerCase = 3;

/// The report of a failure past the first kFullReportsPerCase of its case,
/// the same in every format.
std::string counted_failure_report();

/// `reports` sorted by name; reports of one name (the rounds of --repeat)
/// keep the order they came in. Throws only std::bad_alloc.
std::vector<CaseReport> sorted_by_name(std::vector<CaseReport> reports);

/// Totals at the end of a run.
struct RunSummary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  double seconds = 0;
  std::vector<CaseReport> failures;  ///< failed and interrupted cases, sorted by name
  std::size_t interrupted = 0;       ///< cases a stop signal cut short
  std::size_t not_run = 0;           ///< selected cases that never started
  int stop_signal = 0;               ///< the signal that stopped the run, or 0
  /// Passed cases that wrote notes through case_note(), sorted by name.
  std::vector<CaseReport> notes = {};
  /// Failures past the first kFullReportsPerCase of a case, counted by name.
  std::map<std::string, std::size_t> counted_failures = {};
  /// Cases that both passed and failed under --repeat, sorted by name.
  std::vector<FlakyCase> flaky = {};
  /// No case matched and --no-tests=fail: the run does not pass.
  bool nothing_matched_fails = false;
  /// --fail-fast stopped the run after a failure (not_run says how many were left).
  bool stopped_after_failure = false;
};

/// Receives the events of one run. Calls are serialised by the runner. Every
/// event does nothing unless a reporter overrides it, so each reporter says
/// only what it acts on.
class Reporter {
 public:
  virtual ~Reporter() = default;
  /// `start.count` cases were selected (to run or to report as ignored).
  virtual void suite_started(const RunStart& /*start*/) {}
  /// A worker picked up the case.
  virtual void case_started(std::string_view /*name*/) {}
  /// The case ended (or was ignored without running).
  virtual void case_finished(const CaseReport& /*report*/) {}
  /// The case has been running for more than `seconds`; it goes on.
  virtual void case_slow(std::string_view /*name*/, double /*seconds*/) {}
  /// The run ended.
  virtual void suite_finished(const RunSummary& /*summary*/) {}
};

/// The word for `outcome` in every report: "ok", "failed", "ignored",
/// "interrupted", "not_run".
std::string_view to_string(Outcome outcome);

/// Where the pretty format writes and whether it may decorate.
struct Terminal {
  std::ostream* out;
  Colour colour = Colour::off;
  bool interactive = false;  ///< progress and times for a person watching
};

/// `bytes` made safe to print on a terminal: invalid UTF-8 becomes U+FFFD and
/// control characters other than line feed and tab (C0, DEL, C1) become
/// visible \u{XX} escapes, so that no output of a tested program can clear
/// the screen, retitle the window or overwrite what was printed.
std::string terminal_safe(std::string_view bytes);

/// A reporter for `format` writing to `terminal`.
std::unique_ptr<Reporter> make_reporter(OutputFormat format, Terminal terminal);

/// Fans every event out to several reporters, in order.
class ReporterList : public Reporter {
 public:
  void add(std::unique_ptr<Reporter> reporter) { reporters_.push_back(std::move(reporter)); }
  void suite_started(const RunStart& start) override;
  void case_started(std::string_view name) override;
  void case_finished(const CaseReport& report) override;
  void case_slow(std::string_view name, double seconds) override;
  void suite_finished(const RunSummary& summary) override;

 private:
  std::vector<std::unique_ptr<Reporter>> reporters_;
};

}  // namespace runner
