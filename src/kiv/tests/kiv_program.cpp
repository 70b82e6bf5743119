/*
 * Launches kiv as a child process and lists temporaries left in a directory. Wrapper, binary and
 * arguments become one command line, run in an environment whose home variables all point at the
 * run's directory. The caller judges the child's result; only the time limit is checked here.
 */
#include "kiv_tests/kiv_program.h"

#include <chrono>

#include "kiv_tests/fixtures.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "runner/check.h"

namespace kiv::testing {
namespace {

// The environment of this process without the variables kiv reads, which
// the run sets itself.
std::vector<std::string> child_environment(const std::filesystem::path& home) {
  std::vector<std::string> environment;
  for (auto& entry : platform::current_environment()) {
    // Inherited values must go first, or the names set below could appear twice; the '=' in HOME=
    // spares longer names such as HOMEPATH.
    if (entry.starts_with("QRX_") || entry.starts_with("KIV_") || entry.starts_with("ZEDODE_") ||
        entry.starts_with("HOME="))
      continue;
    environment.push_back(std::move(entry));
  }
  for (const auto& name : {"QRX_HOME=", "ZEDODE_PLUGIN_ROOT=", "HOME="})
    environment.push_back(name + home.string());
  environment.push_back("QRX_OVERRIDE_PKG_VERSION=1.10.10");
  return environment;
}

}  // namespace

platform::ChildResult run_kiv(const KivRun& run) {
  platform::ChildSpec launch;
  // Wrapper {strace, -f} makes strace the program and -f, the binary and kiv's arguments its
  // arguments; an empty wrapper makes the binary the program.
  std::vector<std::string> command = run.wrapper;
  command.push_back(KIV_TEST_BIN);
  command.insert(command.end(), run.arguments.begin(), run.arguments.end());
  launch.program = command.front();
  launch.arguments.assign(command.begin() + 1, command.end());
  launch.environment = child_environment(run.home);
  launch.input = run.input;
  // A hang fails the case instead of stalling the run.
  launch.limits.time_limit = std::chrono::seconds(20);
  auto result = platform::run_child(launch);
  CHECK_MSG(result.stopped != platform::ChildStop::time_limit,
            "kiv {} did not end within 20 s; stderr: {}", run.arguments.front(), result.err);
  return result;
}

std::vector<std::string> temporaries_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads don't throw on a failed open or step: the loop ends, keeping names
  // already found.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') &&
        (name.find(".tmp-") != std::string::npos || name.find(".new-") != std::string::npos))
      names.push_back(name);
  }
  return names;
}

}  // namespace kiv::testing
