#include "runner/runner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "runner/check.h"
#include "runner/junit_report.h"
#include "runner/options.h"
#include "runner/reporter.h"

namespace testrunner {
namespace {

using Clock = std::chrono::steady_clock;

// A case that runs longer than this gets a warning; it is never stopped.
constexpr std::chrono::seconds kSlowCase{60};

// Where case_stderr() writes on this thread while a captured case runs.
thread_local std::ostringstream* t_capture = nullptr;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs one case on the calling thread. The case's frame has fully unwound
// by the time a thrown failure reaches the catch clauses here.
CaseReport execute(const TestDescriptor& test, bool nocapture) {
  CaseReport report;
  report.name = std::string(test.name);
  std::ostringstream capture;
  if (!nocapture)
    t_capture = &capture;
  std::optional<std::string> failure;
  const auto start = Clock::now();
  try {
    failure = test.function().failure;
  } catch (const CheckFailure& check) {
    failure = check.report();
  } catch (const std::exception& error) {
    failure = std::string("case stopped with an error: ") + error.what();
  } catch (...) {
    failure = "case stopped with an exception that is not a std::exception";
  }
  report.seconds = seconds_since(start);
  t_capture = nullptr;
  report.captured = capture.str();

  if (test.expected_failure != ExpectedFailure::none) {
    // A case declared to fail passes exactly when it fails.
    failure =
        failure ? std::nullopt : std::optional<std::string>("case was expected to fail but passed");
  }
  report.outcome = failure ? Outcome::failed : Outcome::passed;
  report.failure_report = failure.value_or("");
  return report;
}

// Runs the selected cases on a pool of workers; the calling thread watches
// for slow cases until every worker is done.
class Execution {
 public:
  Execution(std::vector<const TestDescriptor*> cases, const Options& options, Reporter& reporter,
            RunSummary& summary)
      : cases_(std::move(cases)),
        options_(options),
        reporter_(reporter),
        summary_(summary),
        running_(std::min<std::size_t>(options.threads, cases_.size())) {}

  void run() {
    {
      std::vector<std::jthread> workers;
      for (std::size_t slot = 0; slot < running_.size(); ++slot) {
        workers.emplace_back([this, slot] { work(slot); });
      }
      watch();
    }  // jthreads join here
  }

 private:
  struct Slot {
    std::string_view name;
    Clock::time_point started;
    bool busy = false;
    bool warned = false;
  };

  void work(std::size_t slot) {
    for (;;) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= cases_.size())
        return;
      const TestDescriptor& test = *cases_[index];
      {
        std::lock_guard lock(mutex_);
        running_[slot] = {test.name, Clock::now(), true, false};
        reporter_.case_started(test.name);
      }
      CaseReport report = execute(test, options_.nocapture);
      {
        std::lock_guard lock(mutex_);
        running_[slot].busy = false;
        record(std::move(report));
      }
      finished_.notify_one();
    }
  }

  void record(CaseReport report) {
    reporter_.case_finished(report);
    ++done_;
    if (report.outcome == Outcome::failed) {
      ++summary_.failed;
      summary_.failures.push_back(std::move(report));
    } else {
      ++summary_.passed;
    }
  }

  void watch() {
    std::unique_lock lock(mutex_);
    while (done_ < cases_.size()) {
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
  std::atomic<std::size_t> next_{0};
  std::size_t done_ = 0;
  std::vector<Slot> running_;
};

Terminal terminal_for_stdout() {
  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  const char* no_colour = std::getenv("NO_COLOR");
  const bool colour = tty && (no_colour == nullptr || *no_colour == '\0');
  return {&std::cout, colour ? Colour::on : Colour::off, tty};
}

int list_cases(std::span<const TestDescriptor> registry, const Options& options) {
  std::size_t count = 0;
  for (const auto& test : registry) {
    if (disposition_of(test, options) == Disposition::filter_out)
      continue;
    std::cout << test.name << ": test\n";
    ++count;
  }
  std::cout << "\n" << count << (count == 1 ? " test" : " tests") << ", 0 benchmarks\n";
  return kAllPassed;
}

std::string program_name(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr)
    return "tests";
  const std::string_view path = argv[0];
  return std::string(path.substr(path.find_last_of('/') + 1));
}

int run_selected(std::span<const TestDescriptor> registry, const Options& options,
                 const std::string& suite_name) {
  ReporterList reporters;
  reporters.add(make_reporter(options.format, terminal_for_stdout()));
  JunitReport* junit = nullptr;
  if (options.junit_path) {
    auto report = std::make_unique<JunitReport>(*options.junit_path, suite_name);
    junit = report.get();
    reporters.add(std::move(report));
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

  const auto start = Clock::now();
  reporters.suite_started(to_run.size() + to_ignore.size());
  for (const auto* test : to_ignore) {
    reporters.case_started(test->name);
    reporters.case_finished({std::string(test->name), Outcome::ignored, 0, {}, {}});
    ++summary.ignored;
  }
  Execution(std::move(to_run), options, reporters, summary).run();
  summary.seconds = seconds_since(start);
  // Cases finish in thread order; the closing report is stable by name.
  std::sort(summary.failures.begin(), summary.failures.end(),
            [](const CaseReport& a, const CaseReport& b) { return a.name < b.name; });
  reporters.suite_finished(summary);

  if (junit != nullptr && !junit->saved()) {
    std::cerr << "error: " << junit->error() << '\n';
    return kSomeFailed;
  }
  return summary.failed == 0 ? kAllPassed : kSomeFailed;
}

}  // namespace

std::ostream& case_stderr() {
  if (t_capture != nullptr)
    return *t_capture;
  return std::cerr;
}

int run(int argc, const char* const* argv, std::span<const TestDescriptor> registry) {
  try {
    const ParsedCommandLine parsed = parse_command_line(argc, argv, std::cout, std::cerr);
    if (!parsed.options)
      return parsed.exit_status;
    if (parsed.options->list)
      return list_cases(registry, *parsed.options);
    return run_selected(registry, *parsed.options, program_name(argc, argv));
  } catch (const std::exception& error) {
    // Only the runner's own machinery gets here (threads, streams); cases are contained.
    std::cerr << "error: test runner failed: " << error.what() << '\n';
    return kSomeFailed;
  }
}

}  // namespace testrunner
