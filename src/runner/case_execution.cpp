#include "runner/case_execution.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/interrupt.h"
#include "runner/case_context.h"
#include "runner/check.h"
#include "runner/reporter.h"

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

// Where case_stderr(), case_diagnosis() and case_note() write on this thread
// while a captured case runs.
thread_local std::ostringstream* t_capture = nullptr;
thread_local std::ostringstream* t_diagnosis = nullptr;
thread_local std::ostringstream* t_user_notes = nullptr;
// What the case running on this thread leaves behind, whatever the capture.
thread_local std::vector<std::string>* t_left_behind = nullptr;

// Collects what the case running on this thread leaves behind for as long
// as it runs.
class LeftBehind {
 public:
  LeftBehind() { t_left_behind = &what_; }
  LeftBehind(const LeftBehind&) = delete;
  LeftBehind& operator=(const LeftBehind&) = delete;
  ~LeftBehind() { t_left_behind = nullptr; }

  /// Makes `report` say what the case left behind, if anything: a leak
  /// fails a case that would not fail otherwise; one that failed or was
  /// interrupted shows it before its own failure.
  void judge(CaseReport& report) const {
    if (what_.empty())
      return;
    std::string said;
    for (const auto& line : what_) said += (said.empty() ? "" : "\n") + line;
    if (report.outcome == Outcome::failed || report.outcome == Outcome::interrupted) {
      report.captured += said + '\n';
      return;
    }
    if (report.outcome == Outcome::ignored)
      report.captured += "the case skipped itself: " + report.failure.message + '\n';
    report.outcome = Outcome::failed;
    report.failure = CaseFailure{.message = said};
  }

 private:
  std::vector<std::string> what_;
};

// Points case_stderr() and case_diagnosis() at one case's buffers for as
// long as it runs on this thread.
class CaseCapture {
 public:
  explicit CaseCapture(Capture capture) {
    if (capture == Capture::per_case) {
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

}  // namespace

// The case's frame has fully unwound by the time a thrown failure reaches
// the catch clauses here.
CaseReport execute_case(const TestDescriptor& test, Capture capture_mode) {
  CaseReport report;
  report.name = std::string(test.name);
  const LeftBehind left_behind;
  CaseCapture capture(capture_mode);
  std::optional<CaseFailure> failure;
  bool interrupted = false;
  const auto start = Clock::now();
  try {
    if (auto returned = test.function().failure)
      failure = CaseFailure{.message = std::move(*returned)};
  } catch (const CheckFailure& check) {
    failure = check.failure();
  } catch (const CaseSkipped& skipped) {
    report.seconds = seconds_since(start);
    report.outcome = Outcome::ignored;
    report.failure = {.message = skipped.what()};
    std::tie(report.captured, report.diagnosis, report.user_notes) = capture.release();
    report.diagnosis.clear();
    left_behind.judge(report);
    if (report.outcome == Outcome::ignored)
      report.captured.clear();
    return report;
  } catch (const CaseNotStarted&) {
    report.outcome = Outcome::not_run;
    return report;
  } catch (const platform::Interrupted& stop) {
    failure = CaseFailure{.message = stop.what()};
    interrupted = true;
  } catch (const std::exception& error) {
    failure = CaseFailure{.message = std::string("case stopped with an error: ") + error.what()};
  } catch (...) {
    failure = CaseFailure{.message = "case stopped with an exception that is not a std::exception"};
  }
  report.seconds = seconds_since(start);
  std::tie(report.captured, report.diagnosis, report.user_notes) = capture.release();

  if (test.expected_failure != ExpectedFailure::none && !interrupted) {
    // A case declared to fail passes exactly when it fails.
    failure = failure
                  ? std::nullopt
                  : std::optional(CaseFailure{.message = "case was expected to fail but passed"});
  }
  report.outcome = interrupted ? Outcome::interrupted : failure ? Outcome::failed : Outcome::passed;
  report.failure = failure.value_or(CaseFailure{});
  left_behind.judge(report);
  if (report.outcome != Outcome::failed)
    report.diagnosis.clear();  // only a failure is diagnosed
  return report;
}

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

void case_left_behind(std::string_view what) {
  if (t_left_behind != nullptr)
    t_left_behind->emplace_back(what);
  else
    std::cerr << "warning: " << what << '\n';
}

std::ostream& case_diagnosis() {
  if (t_diagnosis != nullptr)
    return *t_diagnosis;
  return std::cerr;
}

void case_diagnose(std::string_view text) {
  if (t_diagnosis != nullptr)
    *t_diagnosis << text;
  else
    std::cerr << terminal_safe(text);
}

}  // namespace runner
