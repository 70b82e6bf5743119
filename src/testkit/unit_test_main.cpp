// Entry point of every unit-test program: hands the self-registered cases to
// the runner and exits with its verdict. The environment lock takes the
// runner's turns, so tests that hold it run in the order of the list at any
// thread count.

#include "runner/case_context.h"
#include "runner/registration.h"
#include "runner/runner.h"
#include "testkit/environment_lock.h"

int main(int argc, char** argv) {
  testkit::set_lock_gate({.await_turn = &runner::await_case_turn,
                          .refuse_if_stopping = &runner::refuse_if_run_stopping});
  const auto tests = runner::registered_tests();
  return runner::run_main(argc, argv, tests);
}
