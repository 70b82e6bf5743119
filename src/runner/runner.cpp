#include "runner/runner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/interrupt.h"
#include "platform/process_start.h"
#include "runner/check.h"
#include "runner/junit_report.h"
#include "runner/options.h"
#include "runner/output_watch.h"
#include "runner/reporter.h"
#include "runner/run_plan.h"

namespace testrunner {
namespace {

using Clock = std::chrono::steady_clock;

// A case that runs longer than this gets a warning; only --timeout stops it.
constexpr std::chrono::seconds kSlowCase{60};

// Where case_stderr() and case_diagnosis() write on this thread while a
// captured case runs.
thread_local std::ostringstream* t_capture = nullptr;
thread_local std::ostringstream* t_diagnosis = nullptr;
thread_local std::ostringstream* t_user_notes = nullptr;

// Set once by run() before any worker starts; read-only afterwards.
platform::ChildLimits g_child_limits;
bool g_diagnosing = false;
// Set by the run once its workers exist; read by cases only while it runs.
std::atomic<std::size_t> g_worker_threads{1};

// Set under --fail-fast by the first failure: no case starts after it.
std::atomic<bool> g_stop_starting{false};

// True once no further case may start: a stop signal, or a failure under
// --fail-fast.
bool stop_starting() {
  return platform::interrupt_signal() != 0 || g_stop_starting.load();
}

// Points case_stderr() and case_diagnosis() at one case's buffers for as
// long as it runs on this thread.
class CaseCapture {
 public:
  explicit CaseCapture(bool nocapture) {
    if (!nocapture) {
      t_capture = &notes_;
      t_diagnosis = &diagnosis_;
      t_user_notes = &user_notes_;
    }
  }
  CaseCapture(const CaseCapture&) = delete;
  CaseCapture& operator=(const CaseCapture&) = delete;
  ~CaseCapture() { release(); }

  /// Stops capturing; returns the notes, the diagnosis and the notes for the user.
  std::tuple<std::string, std::string, std::string> release() {
    t_capture = nullptr;
    t_diagnosis = nullptr;
    t_user_notes = nullptr;
    return {notes_.str(), diagnosis_.str(), user_notes_.str()};
  }

 private:
  std::ostringstream notes_;
  std::ostringstream diagnosis_;
  std::ostringstream user_notes_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs one case on the calling thread. The case's frame has fully unwound
// by the time a thrown failure reaches the catch clauses here.
CaseReport execute(const TestDescriptor& test, bool nocapture) {
  CaseReport report;
  report.name = std::string(test.name);
  CaseCapture capture(nocapture);
  std::optional<std::string> failure;
  bool interrupted = false;
  const auto start = Clock::now();
  try {
    failure = test.function().failure;
  } catch (const CheckFailure& check) {
    failure = check.report();
  } catch (const CaseSkipped& skipped) {
    report.seconds = seconds_since(start);
    report.outcome = Outcome::ignored;
    report.failure_report = skipped.what();
    return report;
  } catch (const CaseNotStarted&) {
    report.outcome = Outcome::not_run;
    return report;
  } catch (const platform::Interrupted& stop) {
    failure = stop.what();
    interrupted = true;
  } catch (const std::exception& error) {
    failure = std::string("case stopped with an error: ") + error.what();
  } catch (...) {
    failure = "case stopped with an exception that is not a std::exception";
  }
  report.seconds = seconds_since(start);
  std::tie(report.captured, report.diagnosis, report.user_notes) = capture.release();

  if (test.expected_failure != ExpectedFailure::none && !interrupted) {
    // A case declared to fail passes exactly when it fails.
    failure =
        failure ? std::nullopt : std::optional<std::string>("case was expected to fail but passed");
  }
  report.outcome = interrupted ? Outcome::interrupted : failure ? Outcome::failed : Outcome::passed;
  report.failure_report = failure.value_or("");
  if (report.outcome != Outcome::failed)
    report.diagnosis.clear();  // only a failure is diagnosed
  return report;
}

// Runs the selected cases on a pool of workers; the calling thread watches
// for slow cases until every worker is done. After a stop signal no further
// case starts.
class Execution {
 public:
  Execution(std::vector<const TestDescriptor*> cases, const Options& options, Reporter& reporter,
            RunSummary& summary)
      : cases_(std::move(cases)),
        options_(options),
        reporter_(reporter),
        summary_(summary),
        running_(std::max<std::size_t>(1, std::min<std::size_t>(options.threads, cases_.size()))) {}

  void run() {
    {
      std::vector<std::jthread> workers = start_workers();
      g_worker_threads.store(std::max<std::size_t>(1, workers.size()));
      if (workers.empty()) {
        // No worker to run the cases: the calling thread does.
        {
          std::lock_guard lock(mutex_);
          active_workers_ = 1;
        }
        work(0);
      } else {
        watch();
      }
    }  // jthreads join here
    const std::size_t started = std::min(cases_.size(), next_.load());
    const bool failed_fast = g_stop_starting && platform::interrupt_signal() == 0;
    if (failed_fast)
      report_not_started(started);
    summary_.not_run += cases_.size() - started;
    // A failure in the last case stops nothing.
    summary_.stopped_after_failure = failed_fast && summary_.not_run > 0;
    summary_.flaky = tally_.flaky();
  }

 private:
  struct Slot {
    std::string_view name;
    Clock::time_point started;
    bool busy = false;
    bool warned = false;
  };

  // Starts a worker per slot, each held at a gate until every worker that can
  // exist does; a shortfall means fewer workers. Returns those that run the
  // cases (none: the calling thread must).
  std::vector<std::jthread> start_workers() {
    std::vector<std::jthread> workers;
    std::optional<std::string> shortfall;
    for (std::size_t slot = 0; slot < running_.size() && !shortfall; ++slot) {
      try {
        workers.emplace_back([this, slot] {
          if (pass_gate(slot))
            work(slot);
        });
      } catch (const std::system_error& error) {
        shortfall = error.what();
      }
    }
    const std::size_t usable =
        shortfall ? fewer_workers(workers.size(), *shortfall) : workers.size();
    let_go_all_but(usable);
    workers.resize(usable);  // joins those let go before any case starts
    open_gate();
    return workers;
  }

  // A thread could not be created: this process is at its thread limit, yet
  // the cases still need room for what they start (child processes), so one
  // created worker is let go as well. Says so once; returns how many work.
  std::size_t fewer_workers(std::size_t created, const std::string& reason) {
    const std::size_t usable = created == 0 ? 0 : created - 1;
    std::cerr << fmt::format(
        "warning: could start only {} of {} worker threads ({}); running the cases on {}\n",
        created, running_.size(), reason,
        usable == 0 ? std::string("the main thread") : fmt::format("{} of them", usable));
    return usable;
  }

  // Workers wait at a gate until every worker thread that can exist does,
  // so that a shortfall is known, and dealt with, before any case starts.
  void let_go_all_but(std::size_t workers) {
    std::lock_guard lock(mutex_);
    allowed_workers_ = workers;
    active_workers_ = workers;
    decided_ = true;
    gate_.notify_all();
  }

  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    gate_.notify_all();
  }

  // False for a worker that is let go: it ends without running a case.
  bool pass_gate(std::size_t slot) {
    std::unique_lock lock(mutex_);
    gate_.wait(lock, [this] { return decided_; });
    if (slot >= allowed_workers_)
      return false;
    gate_.wait(lock, [this] { return gate_open_; });
    return true;
  }

  // After --fail-fast stopped the run, tools learn of each case it left.
  void report_not_started(std::size_t started) {
    for (std::size_t index = started; index < cases_.size(); ++index) {
      reporter_.case_finished({std::string(cases_[index]->name), Outcome::not_run, 0, {}, {}});
    }
  }

  void work(std::size_t slot) {
    for (;;) {
      if (stop_starting())
        break;
      const std::size_t index = next_.fetch_add(1);
      if (index >= cases_.size())
        break;
      const TestDescriptor& test = *cases_[index];
      {
        std::lock_guard lock(mutex_);
        running_[slot] = {test.name, Clock::now(), true, false};
        reporter_.case_started(test.name);
      }
      CaseReport report = execute(test, options_.nocapture);
      std::lock_guard lock(mutex_);
      running_[slot].busy = false;
      record(std::move(report));
    }
    std::lock_guard lock(mutex_);
    --active_workers_;
    finished_.notify_one();
  }

  void record(CaseReport report) {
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

  void watch() {
    std::unique_lock lock(mutex_);
    while (active_workers_ > 0) {
      finished_.wait_for(lock, std::chrono::seconds(1));
      for (auto& slot : running_) {
        if (slot.busy && !slot.warned && Clock::now() - slot.started > kSlowCase) {
          slot.warned = true;
          reporter_.case_slow(slot.name, seconds_since(slot.started));
        }
      }
    }
  }

  std::vector<const TestDescriptor*> cases_;
  const Options& options_;
  Reporter& reporter_;
  RunSummary& summary_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::condition_variable gate_;
  bool decided_ = false;             // guarded by mutex_
  bool gate_open_ = false;           // guarded by mutex_
  std::size_t allowed_workers_ = 0;  // written under mutex_ before the gate opens
  std::size_t active_workers_ = 0;   // guarded by mutex_
  std::atomic<std::size_t> next_{0};
  std::vector<Slot> running_;
  OutcomeTally tally_;  // guarded by mutex_
};

Terminal terminal_for_stdout(ColourChoice colour) {
  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  return {&std::cout, colour_for(colour, tty), tty};
}

// Says, on stderr, that the selection is empty. A run that tests nothing
// must not pass unnoticed; with --no-tests=fail it does not pass at all.
int report_empty_selection(const Options& options) {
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
      "{}: no case matched the selection ({})\n", fail ? "error" : "warning",
      parts.empty() ? "the registry is empty" : fmt::format("{}", fmt::join(parts, "; ")));
  return fail ? kNoTestsMatched : kAllPassed;
}

// For tools: one object per case with the place it is declared, then the count.
void list_as_json(std::ostream& out, const std::vector<const TestDescriptor*>& listed) {
  for (const auto* test : listed) {
    const nlohmann::ordered_json event{{"type", "test"},
                                       {"event", "listed"},
                                       {"name", test->name},
                                       {"file", test->source_file},
                                       {"line", test->start_line}};
    out << event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  }
  out << nlohmann::ordered_json{{"type", "suite"},
                                {"event", "listed"},
                                {"test_count", listed.size()}}
             .dump()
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
  return count == 0 ? report_empty_selection(options) : kAllPassed;
}

// Stop signals end the run cleanly once it is under way. Without a watcher
// (no thread to spare) they keep their default effect, and the user is told.
std::optional<platform::InterruptWatcher> watch_for_interrupts() {
  try {
    return std::optional<platform::InterruptWatcher>(std::in_place);
  } catch (const std::exception& error) {
    std::cerr << "warning: cannot watch for interrupts (" << error.what()
              << "); Ctrl-C will end the run without a report\n";
    return std::nullopt;
  }
}

// What the run is about to judge and the seed of its order: said on stderr
// once, before any case, and handed to the reporters.
RunFacts announce_run(const ProgramInfo& program, const Options& options, bool cases_to_run) {
  RunFacts facts;
  if (program.subject && cases_to_run) {
    const Subject subject = program.subject();
    std::cerr << subject.label << ": " << subject.text << '\n';
    facts.emplace_back(subject.key, subject.text);
  }
  if (options.shuffle_seed) {
    std::cerr << fmt::format("shuffled order: --shuffle --seed {} replays it\n",
                             *options.shuffle_seed);
    facts.emplace_back("seed", std::to_string(*options.shuffle_seed));
  }
  return facts;
}

// `program_path` is how the program was started, for the rerun hint.
int run_selected(std::span<const TestDescriptor> registry, const Options& options,
                 const ProgramInfo& program, const std::string& suite_name,
                 std::string_view program_path) {
  g_stop_starting = false;
  ReporterList reporters;
  ReportOutput report_output;
  Terminal terminal = terminal_for_stdout(options.colour);
  terminal.out = &report_output.stream();
  reporters.add(watch_output(make_reporter(options.format, terminal), report_output));
  JunitReport* junit = nullptr;
  if (options.junit_path) {
    // Opened before any case runs: a report that cannot be written is a
    // usage error, not a surprise at the end of a long run.
    try {
      auto report = std::make_unique<JunitReport>(*options.junit_path, suite_name);
      junit = report.get();
      reporters.add(std::move(report));
    } catch (const std::exception& error) {
      std::cerr << "error: cannot write JUnit report: " << error.what() << '\n';
      return kUsageError;
    }
  }

  RunSummary summary;
  std::vector<const TestDescriptor*> to_run;
  std::vector<const TestDescriptor*> to_ignore;
  for (const auto& test : registry) {
    switch (disposition_of(test, options)) {
      case Disposition::run:
        to_run.push_back(&test);
        break;
      case Disposition::ignore:
        to_ignore.push_back(&test);
        break;
      case Disposition::filter_out:
        ++summary.filtered_out;
        break;
    }
  }
  const int empty_status =
      to_run.empty() && to_ignore.empty() ? report_empty_selection(options) : kAllPassed;

  summary.nothing_matched_fails = empty_status == kNoTestsMatched;

  const auto start = Clock::now();
  const RunFacts facts = announce_run(program, options, !to_run.empty());
  to_run = run_order(to_run, options.repeat, options.shuffle_seed);
  reporters.suite_started({to_run.size() + to_ignore.size(), facts});
  for (const auto* test : to_ignore) {
    reporters.case_started(test->name);
    reporters.case_finished({std::string(test->name), Outcome::ignored, 0, {}, {}});
    ++summary.ignored;
  }
  {
    const auto interrupts = watch_for_interrupts();
    Execution(std::move(to_run), options, reporters, summary).run();
    // Whatever a case's children left running ends with the run.
    (void)platform::stop_adopted_processes(g_child_limits.kill_grace);
    summary.stop_signal = platform::interrupt_signal();
  }
  summary.seconds = seconds_since(start);
  // Cases finish in thread order; the closing report is stable by name.
  const auto by_name = [](const CaseReport& a, const CaseReport& b) { return a.name < b.name; };
  std::stable_sort(summary.failures.begin(), summary.failures.end(), by_name);
  std::stable_sort(summary.notes.begin(), summary.notes.end(), by_name);
  reporters.suite_finished(summary);
  if (!options.diagnose)
    std::cerr << rerun_hint(program_path, summary.failures, program.diagnose_note);

  if (junit != nullptr && !junit->saved()) {
    std::cerr << "error: " << junit->error() << '\n';
    if (summary.stop_signal == 0)
      return kSomeFailed;
  }
  // The first stop decides the status: a signal that came before the output
  // failed (Ctrl-C reaches a pager and the suite alike) keeps 128 + N.
  const bool signal_first = summary.stop_signal != 0 && platform::output_error() == 0;
  if (report_output.error() != 0 && !signal_first)
    return status_for_output_error(report_output.error());
  if (summary.stop_signal != 0)
    return 128 + summary.stop_signal;
  if (summary.failed != 0)
    return kSomeFailed;
  return empty_status;
}

}  // namespace

std::ostream& case_stderr() {
  if (t_capture != nullptr)
    return *t_capture;
  return std::cerr;
}

void case_note(std::string_view text) {
  const std::string line =
      text.empty() || text.back() != '\n' ? std::string(text) + '\n' : std::string(text);
  case_stderr() << line;
  if (t_user_notes != nullptr)
    *t_user_notes << line;
}

bool diagnosing() {
  return g_diagnosing;
}

std::ostream& case_diagnosis() {
  if (t_diagnosis != nullptr)
    return *t_diagnosis;
  return std::cerr;
}

const platform::ChildLimits& child_limits() {
  return g_child_limits;
}

std::size_t worker_threads() {
  return g_worker_threads.load();
}

void throw_if_run_stopping() {
  if (stop_starting())
    throw CaseNotStarted();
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

}  // namespace testrunner
