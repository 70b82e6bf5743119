#include "runner/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/object.h"
#include "platform/command_line.h"
#include "platform/interrupt.h"
#include "platform/process_start.h"
#include "platform/standard_streams.h"
#include "runner/case_context.h"
#include "runner/case_execution.h"
#include "runner/check.h"
#include "runner/colour.h"
#include "runner/junit_report.h"
#include "runner/near_names.h"
#include "runner/options.h"
#include "runner/outcome_tally.h"
#include "runner/output_watch.h"
#include "runner/reporter.h"
#include "runner/rerun_hint.h"
#include "runner/run_order.h"
#include "runner/stop_notices.h"
#include "runner/worker_pool.h"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

// Set once by run() before any worker starts; read-only afterwards.
platform::ChildLimits g_child_limits;
bool g_diagnosing = false;
// Set by the run once its workers exist; read by cases only while it runs.
std::atomic<std::size_t> g_worker_threads{1};

// Set under --fail-fast by the first failure: no case starts after it.
std::atomic<bool> g_stop_starting{false};

// Turns: a case takes the environment lock only once every case before it
// in run order has ended, so a seed replays the same kiv runs in the same
// order at any thread count. Every started case ends, so turns always move.
std::mutex g_turn_mutex;
std::condition_variable g_turn_moved;
std::size_t g_turn = 0;                          // the first case not yet ended
std::set<std::size_t> g_ended_out_of_turn;       // cases after g_turn that ended
thread_local std::optional<std::size_t> t_case;  // the case this thread runs

void begin_turns() {
  std::lock_guard lock(g_turn_mutex);
  g_turn = 0;
  g_ended_out_of_turn.clear();
}

// Ends the turn of the case this thread ran; later cases may then go on.
void end_turn() {
  if (!t_case)
    return;
  {
    std::lock_guard lock(g_turn_mutex);
    g_ended_out_of_turn.insert(*t_case);
    while (g_ended_out_of_turn.erase(g_turn) == 1) ++g_turn;
  }
  t_case.reset();
  g_turn_moved.notify_all();
}

// True once no further case may start: a stop signal, or a failure under
// --fail-fast.
bool stop_starting() {
  return platform::interrupt_signal() != 0 || g_stop_starting.load();
}

// The cases of one run as the worker pool's jobs: each is reported as it
// starts and ends, and counted into the run's summary.
class CaseJobs : public PoolJobs {
 public:
  CaseJobs(std::vector<const TestDescriptor*> cases, const Options& options, Reporter& reporter,
           RunSummary& summary)
      : cases_(std::move(cases)), options_(options), reporter_(reporter), summary_(summary) {}

  /// Runs every case on the pool, then counts those the run left.
  void run() {
    const std::size_t started = run_on_worker_pool(options_.threads, cases_.size(), *this);
    const bool failed_fast = g_stop_starting && platform::interrupt_signal() == 0;
    if (failed_fast)
      report_not_started(started);
    summary_.not_run += cases_.size() - started;
    // A failure in the last case stops nothing.
    summary_.stopped_after_failure = failed_fast && summary_.not_run > 0;
    summary_.flaky = tally_.flaky();
  }

  bool stop_starting() override { return runner::stop_starting(); }
  void workers_ready(std::size_t workers) override { g_worker_threads.store(workers); }
  void started(std::size_t job) override { reporter_.case_started(cases_[job]->name); }
  CaseReport execute(std::size_t job) override {
    t_case = job;
    return execute_case(*cases_[job], options_.nocapture ? Capture::none : Capture::per_case);
  }
  // Called on the thread that ran the case: its turn ends once it is
  // reported, so that cases also finish in run order.
  void finished(CaseReport report) override {
    record(std::move(report));
    end_turn();
  }
  void slow(std::size_t job, double seconds) override {
    reporter_.case_slow(cases_[job]->name, seconds);
  }

 private:
  // After --fail-fast stopped the run, tools learn of each case it left,
  // once however many rounds of it --repeat had yet to run.
  void report_not_started(std::size_t started) {
    for (std::size_t index = started; index < cases_.size(); ++index) {
      if (not_run_said_.emplace(cases_[index]->name).second)
        reporter_.case_finished({.name = std::string(cases_[index]->name),
                                 .outcome = Outcome::not_run,
                                 .seconds = 0,
                                 .captured = {},
                                 .failure = {}});
    }
  }

  // Under --repeat the report stays bounded: past the first few failures of
  // a case only a count is kept, and a note already said is not said again.
  void bound(CaseReport& report) {
    if (report.outcome == Outcome::passed && !report.user_notes.empty() &&
        !notes_said_.insert(report.name + '\0' + report.user_notes).second) {
      report.user_notes.clear();
    }
    if (report.outcome != Outcome::failed || ++failures_of_[report.name] <= kFullReportsPerCase)
      return;
    report.captured.clear();
    report.diagnosis.clear();
    report.user_notes.clear();
    report.failure = {.message = counted_failure_report()};
    ++summary_.counted_failures[report.name];
  }

  void record(CaseReport report) {
    // A case that declined to start is said once, however many rounds did.
    if (report.outcome == Outcome::not_run && !not_run_said_.insert(report.name).second) {
      ++summary_.not_run;
      return;
    }
    bound(report);
    reporter_.case_finished(report);
    tally_.add(report.name, report.outcome);
    switch (report.outcome) {
      case Outcome::passed:
        ++summary_.passed;
        if (!report.user_notes.empty())
          summary_.notes.push_back(std::move(report));
        return;
      case Outcome::failed:
        ++summary_.failed;
        if (options_.fail_fast)
          g_stop_starting = true;
        if (failures_of_[report.name] > kFullReportsPerCase)
          return;  // counted only
        break;
      case Outcome::interrupted:
        ++summary_.interrupted;
        break;
      case Outcome::not_run:
        ++summary_.not_run;
        return;
      case Outcome::ignored:
        ++summary_.ignored;
        return;
    }
    summary_.failures.push_back(std::move(report));
  }

  std::vector<const TestDescriptor*> cases_;
  const Options& options_;
  Reporter& reporter_;
  RunSummary& summary_;
  OutcomeTally tally_;  // called under the pool's lock
  // Failures so far by case, and the notes already said (case and text).
  std::map<std::string, std::size_t, std::less<>> failures_of_;
  std::set<std::string> notes_said_;
  std::set<std::string, std::less<>> not_run_said_;  // cases reported as not run
};

Terminal terminal_for_stdout(ColourChoice colour) {
  const bool tty = platform::stdout_is_terminal();
  return {.out = &std::cout, .colour = colour_for(colour, tty), .interactive = tty};
}

// The registered names the filters that select none were probably meant
// as, said as "did you mean A, B or C?" (empty when there are none).
std::string suggestion_for(std::span<const TestDescriptor> registry, const Options& options) {
  std::vector<std::string_view> names;
  for (const auto& test : registry) names.push_back(test.name);
  std::vector<std::string> near;
  for (const std::string& filter : options.filters) {
    for (std::string& name :
         nearest_names(filter, names, options.exact ? NameMatch::whole : NameMatch::part)) {
      if (std::find(near.begin(), near.end(), name) == near.end())
        near.push_back(std::move(name));
    }
  }
  if (near.empty())
    return "";
  const std::string last = std::move(near.back());
  near.pop_back();
  return near.empty() ? fmt::format("did you mean {}?\n", last)
                      : fmt::format("did you mean {} or {}?\n", fmt::join(near, ", "), last);
}

// Says, on stderr, that the selection is empty. A run that tests nothing
// must not pass unnoticed: by default (--no-tests=fail) it does not pass,
// and the names its filters were probably meant as are suggested.
int report_empty_selection(std::span<const TestDescriptor> registry, const Options& options) {
  std::vector<std::string> parts;
  if (!options.filters.empty())
    parts.push_back(fmt::format("filters {}", fmt::join(options.filters, ", ")));
  if (!options.skip.empty())
    parts.push_back(fmt::format("--skip {}", fmt::join(options.skip, ", ")));
  if (options.exact)
    parts.push_back("--exact");
  if (options.ignored == IgnoredCases::only)
    parts.push_back("--ignored");
  const bool fail = options.no_tests == NoTests::fail;
  std::cerr << fmt::format(
      "{}: no case matched the selection ({})\n{}", fail ? "error" : "warning",
      parts.empty() ? "the registry is empty" : fmt::format("{}", fmt::join(parts, "; ")),
      fail ? suggestion_for(registry, options) : "");
  return fail ? kNoTestsMatched : kAllPassed;
}

// For tools: one object per case with the place it is declared, then the count.
void list_as_json(std::ostream& out, const std::vector<const TestDescriptor*>& listed) {
  for (const auto* test : listed) {
    out << json::Object()
               .set("type", "test")
               .set("event", "listed")
               .set("name", test->name)
               .set("file", test->source_file)
               .set("line", test->start_line)
               .text(json::InvalidUtf8::replace)
        << '\n';
  }
  out << json::Object()
             .set("type", "suite")
             .set("event", "listed")
             .set("test_count", listed.size())
             .text(json::InvalidUtf8::refuse)
      << '\n';
}

int list_cases(std::span<const TestDescriptor> registry, const Options& options) {
  std::vector<const TestDescriptor*> listed;
  for (const auto& test : registry) {
    if (disposition_of(test, options) != Disposition::filter_out)
      listed.push_back(&test);
  }
  const std::size_t count = listed.size();
  // A listing that cannot be written is not a success.
  ReportOutput output;
  if (options.format == OutputFormat::json) {
    list_as_json(output.stream(), listed);
  } else {
    for (const auto* test : listed) output.stream() << test->name << ": test\n";
    output.stream() << "\n" << count << (count == 1 ? " test\n" : " tests\n");
  }
  output.stream().flush();
  if (output.error() != 0) {
    std::cerr << fmt::format("error: writing the list to standard output failed ({})\n",
                             std::generic_category().message(output.error()));
    return status_for_output_error(output.error());
  }
  return count == 0 ? report_empty_selection(registry, options) : kAllPassed;
}

// Stop signals end the run cleanly once it is under way. Without a watcher
// (no thread to spare) they keep their default effect, and the user is told.
std::optional<platform::InterruptWatcher> watch_for_interrupts() {
  try {
    return std::optional<platform::InterruptWatcher>(std::in_place, stop_notices());
  } catch (const std::exception& error) {
    std::cerr << "warning: cannot watch for interrupts (" << error.what()
              << "); Ctrl-C will end the run without a report\n";
    return std::nullopt;
  }
}

// What the run is about to judge and the seed of its order: said on stderr
// once, before any case, and handed to the reporters.
RunFacts announce_run(const ProgramInfo& program, const Options& options,
                      const std::vector<const TestDescriptor*>& to_run) {
  RunFacts facts;
  if (program.subject && !to_run.empty()) {
    std::vector<std::string> names;
    for (const auto* test : to_run) names.emplace_back(test->name);
    const Subject subject = program.subject(names);
    std::cerr << subject.label << ": " << subject.text << '\n';
    for (const auto& note : subject.notes) std::cerr << note << '\n';
    facts.emplace_back(subject.key, subject.text);
  }
  if (options.shuffle_seed) {
    std::cerr << fmt::format("shuffled order: --shuffle --seed {} replays it\n",
                             *options.shuffle_seed);
    facts.emplace_back("seed", std::to_string(*options.shuffle_seed));
  }
  return facts;
}

// The run's reporters: the chosen format on standard output, watched for
// write errors, and the JUnit report when one is asked for.
class RunReporters {
 public:
  RunReporters(const RunReporters&) = delete;
  RunReporters& operator=(const RunReporters&) = delete;
  RunReporters(OutputFormat format, ColourChoice colour) : format_(format) {
    Terminal terminal = terminal_for_stdout(colour);
    terminal.out = &output_.stream();
    all_.add(watch_output(make_reporter(format_, terminal), output_));
  }

  /// Adds the JUnit report at `path`. It is opened before any case runs: a
  /// report that cannot be written is a usage error, not a surprise at the
  /// end of a long run. False, said on stderr, when it cannot be opened.
  bool add_junit(const std::string& path, const std::string& suite_name) {
    try {
      auto report = std::make_unique<JunitReport>(path, suite_name);
      junit_ = report.get();
      all_.add(std::move(report));
      return true;
    } catch (const std::exception& error) {
      std::cerr << "error: cannot write JUnit report: " << error.what() << '\n';
      return false;
    }
  }

  Reporter& all() { return all_; }
  /// The errno value of the first failed write of the report, or 0.
  int output_error() const { return output_.error(); }
  /// True unless the JUnit report was asked for and not written; says why
  /// on stderr then.
  bool confirm_junit_saved() const {
    if (junit_ == nullptr || junit_->saved())
      return true;
    std::cerr << "error: " << junit_->error() << '\n';
    return false;
  }

 private:
  OutputFormat format_;
  ReportOutput output_;
  ReporterList all_;
  JunitReport* junit_ = nullptr;
};

// The registry split by what the options say of each case.
struct Selection {
  std::vector<const TestDescriptor*> to_run;
  std::vector<const TestDescriptor*> to_ignore;
  std::size_t filtered_out = 0;
};

Selection select_cases(std::span<const TestDescriptor> registry, const Options& options) {
  Selection selection;
  for (const auto& test : registry) {
    switch (disposition_of(test, options)) {
      case Disposition::run:
        selection.to_run.push_back(&test);
        break;
      case Disposition::ignore:
        selection.to_ignore.push_back(&test);
        break;
      case Disposition::filter_out:
        ++selection.filtered_out;
        break;
    }
  }
  return selection;
}

void report_ignored(const std::vector<const TestDescriptor*>& ignored, Reporter& reporter,
                    RunSummary& summary) {
  for (const auto* test : ignored) {
    reporter.case_started(test->name);
    reporter.case_finished({.name = std::string(test->name),
                            .outcome = Outcome::ignored,
                            .seconds = 0,
                            .captured = {},
                            .failure = {}});
    ++summary.ignored;
  }
}

// Runs the cases with stop signals watched; whatever the cases' children
// left running ends with them.
void execute_cases(std::vector<const TestDescriptor*> cases, const Options& options,
                   Reporter& reporter, RunSummary& summary) {
  const auto interrupts = watch_for_interrupts();
  begin_turns();
  CaseJobs(std::move(cases), options, reporter, summary).run();
  (void)platform::stop_adopted_processes(g_child_limits.kill_grace);
  summary.stop_signal = platform::interrupt_signal();
}

// Cases finish in thread order; the closing report is stable by name.
void sort_by_name(RunSummary& summary) {
  summary.failures = sorted_by_name(std::move(summary.failures));
  summary.notes = sorted_by_name(std::move(summary.notes));
}

// The first stop decides the status: a signal that came before the output
// failed (Ctrl-C reaches a pager and the suite alike) keeps 128 + N. A
// JUnit report that was not written fails a run no signal stopped.
int exit_status(const RunSummary& summary, int output_error, bool junit_saved, int empty_status) {
  if (!junit_saved && summary.stop_signal == 0)
    return kSomeFailed;
  const bool signal_first = summary.stop_signal != 0 && platform::output_error() == 0;
  if (output_error != 0 && !signal_first)
    return status_for_output_error(output_error);
  if (summary.stop_signal != 0)
    return 128 + summary.stop_signal;
  if (summary.failed != 0)
    return kSomeFailed;
  return empty_status;
}

// The rerun hint of a finished run, with what the program adds to it.
std::string rerun_hint_of(const ProgramInfo& program, const Options& options,
                          const RunSummary& summary, std::string_view program_path) {
  if (summary.failures.empty())
    return "";
  std::vector<std::string> failed;
  for (const auto& report : summary.failures) failed.push_back(report.name);
  const RerunSetting setting =
      program.rerun_setting ? program.rerun_setting(failed) : RerunSetting{};
  return rerun_hint({.program = program_path,
                     .options = options,
                     .summary = summary,
                     .setting = setting,
                     .note = program.diagnose_note});
}

// `program_path` is how the program was started, for the rerun hint.
int run_selected(std::span<const TestDescriptor> registry, const Options& options,
                 const ProgramInfo& program, const std::string& suite_name,
                 std::string_view program_path) {
  g_stop_starting = false;
  RunReporters reporters(options.format, options.colour);
  if (options.junit_path && !reporters.add_junit(*options.junit_path, suite_name))
    return kUsageError;

  Selection selection = select_cases(registry, options);
  RunSummary summary;
  summary.filtered_out = selection.filtered_out;
  const int empty_status = selection.to_run.empty() && selection.to_ignore.empty()
                               ? report_empty_selection(registry, options)
                               : kAllPassed;
  summary.nothing_matched_fails = empty_status == kNoTestsMatched;

  const auto start = Clock::now();
  const RunFacts facts = announce_run(program, options, selection.to_run);
  auto to_run = run_order(selection.to_run, options.repeat, options.shuffle_seed);
  reporters.all().suite_started({to_run.size() + selection.to_ignore.size(), facts});
  report_ignored(selection.to_ignore, reporters.all(), summary);
  execute_cases(std::move(to_run), options, reporters.all(), summary);
  summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();

  sort_by_name(summary);
  reporters.all().suite_finished(summary);
  if (!options.diagnose)
    std::cerr << rerun_hint_of(program, options, summary, program_path);
  return exit_status(summary, reporters.output_error(), reporters.confirm_junit_saved(),
                     empty_status);
}

}  // namespace

bool diagnosing() {
  return g_diagnosing;
}

void await_case_turn() {
  if (!t_case)
    return;
  std::unique_lock lock(g_turn_mutex);
  g_turn_moved.wait(lock, [] { return g_turn >= *t_case; });
}

void refuse_if_run_stopping() {
  if (stop_starting())
    throw CaseNotStarted();
}

const platform::ChildLimits& child_limits() {
  return g_child_limits;
}

std::size_t worker_threads() {
  return g_worker_threads.load();
}

int run(int argc, const char* const* argv, std::span<const TestDescriptor> registry,
        const ProgramInfo& program) {
  try {
    platform::prepare_process_start();
    const ParsedCommandLine parsed = parse_command_line(argc, argv, program, std::cout, std::cerr);
    if (!parsed.options)
      return parsed.exit_status;
    if (parsed.options->list)
      return list_cases(registry, *parsed.options);
    g_child_limits = parsed.options->child_limits;
    g_diagnosing = parsed.options->diagnose;
    const std::string name = program_name(program, argc, argv);
    return run_selected(registry, *parsed.options, program, name,
                        argc > 0 && argv[0] != nullptr ? argv[0] : name);
  } catch (const std::exception& error) {
    // Only the runner's own machinery gets here (streams, memory); cases are contained.
    std::cerr << "error: test runner failed: " << error.what() << '\n';
    return kSomeFailed;
  }
}

int run_main(int argc, char** argv, std::span<const TestDescriptor> registry,
             const ProgramInfo& program) {
  try {
    platform::CommandLine command_line(argc, argv);
    return run(command_line.argc(), command_line.argv(), registry, program);
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << '\n';
    return kUsageError;
  }
}

}  // namespace runner
