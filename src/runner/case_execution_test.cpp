#include "runner/case_execution.h"

#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "runner/case_context.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

using runner::Outcome;

// Each body leaves something behind, and then ends its own way.
void passes() {
  runner::case_stderr() << "a note\n";
  runner::case_left_behind("left: /tmp/x (why)");
}
void passes_leaving_two() {
  runner::case_left_behind("left: /tmp/x (why)");
  runner::case_left_behind("left: /tmp/y (why not)");
}
void fails() {
  runner::case_stderr() << "a note\n";
  runner::case_left_behind("left: /tmp/x (why)");
  CHECK_MSG(false, "the check's own message");
}
void skips() {
  runner::case_left_behind("left: /tmp/x (why)");
  runner::skip("not here");
}
void is_interrupted() {
  runner::case_left_behind("left: /tmp/x (why)");
  throw platform::Interrupted(SIGINT);
}
void leaves_nothing() {
  runner::case_stderr() << "a note\n";
}

// How the report of a case that ran `function` must read.
struct Row {
  std::string_view what;
  runner::CaseFunction function;
  Outcome outcome;
  std::string message;   // the failure's message
  std::string captured;  // what the report shows before it
};

// Runs `function` as the runner runs a case, on a thread of its own (the
// capture of this test's own case stays as it is).
runner::CaseReport run_as_case(runner::CaseFunction function) {
  runner::TestDescriptor test;
  test.name = "sample_case";
  test.function = function;
  runner::CaseReport report;
  std::thread([&] { report = runner::execute_case(test, runner::Capture::per_case); }).join();
  return report;
}

UNIT_TEST(case_execution_a_case_that_leaves_something_behind_never_passes) {
  const std::vector<Row> rows{
      {"passes otherwise", &runner::case_function<passes>, Outcome::failed, "left: /tmp/x (why)",
       "a note\n"},
      {"leaves two things", &runner::case_function<passes_leaving_two>, Outcome::failed,
       "left: /tmp/x (why)\nleft: /tmp/y (why not)", ""},
      {"fails a check of its own", &runner::case_function<fails>, Outcome::failed,
       "the check's own message", "a note\nleft: /tmp/x (why)\n"},
      {"skips itself", &runner::case_function<skips>, Outcome::failed, "left: /tmp/x (why)",
       "the case skipped itself: not here\n"},
      {"is interrupted", &runner::case_function<is_interrupted>, Outcome::interrupted,
       "interrupted by SIGINT", "left: /tmp/x (why)\n"},
      {"leaves nothing", &runner::case_function<leaves_nothing>, Outcome::passed, "", "a note\n"},
  };
  for (const Row& row : rows) {
    const runner::CaseReport report = run_as_case(row.function);
    CHECK_EQ(std::string(runner::to_string(report.outcome)),
             std::string(runner::to_string(row.outcome)), "[{}] outcome", row.what);
    CHECK_EQ(report.failure.message, row.message, "[{}] message", row.what);
    CHECK_EQ(report.captured, row.captured, "[{}] what the report shows first", row.what);
  }
}

}  // namespace
