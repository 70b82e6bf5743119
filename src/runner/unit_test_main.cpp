// Entry point of every unit-test program: hands the self-registered cases to
// the runner and exits with its verdict.

#include "runner/registration.h"
#include "runner/runner.h"

int main(int argc, char** argv) {
  const auto tests = runner::registered_tests();
  return runner::run_main(argc, argv, tests);
}
