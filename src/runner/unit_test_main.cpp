// Entry point of every unit-test program: hands the self-registered cases to
// the runner and exits with its verdict.

#include <iostream>
#include <system_error>

#include "platform/command_line.h"
#include "runner/registration.h"
#include "runner/runner.h"

int main(int argc, char** argv) {
  try {
    platform::CommandLine command_line(argc, argv);
    const auto tests = runner::registered_tests();
    return runner::run(command_line.argc(), command_line.argv(), tests);
  } catch (const std::system_error& error) {
    std::cerr << "error: " << error.what() << '\n';
    return runner::kUsageError;
  }
}
