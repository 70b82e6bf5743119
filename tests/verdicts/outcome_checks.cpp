/*
 * Describes a finished suite run for failure messages and checks that it left nothing behind. The
 * checks build on each other, from processes to TMPDIR to test homes, and each reads the collected
 * outcome, while the process and home checks also look at the live system.
 */
#include "verdicts/outcome_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "runner/check.h"

namespace verdicts {

std::string exited(int code) {
  return platform::ExitStatus::exited(code).describe();
}

std::string describe(const SuiteOutcome& run) {
  return fmt::format("suite {}; stdout: {}; stderr: {}", run.status.describe(),
                     run.out.substr(0, 3000), run.err.substr(0, 3000));
}

void check_no_process_left(const SuiteOutcome& run) {
  CHECK_MSG(!run.processes.empty(), "the double logged no process; {}", describe(run));
  for (const nlohmann::json& process : run.processes) {
    // process_gone polls for up to about 30 seconds, so a process just killed has time to end.
    CHECK_MSG(process_gone(process.at("pid").get<int>()), "process still running: {}",
              process.dump());
  }
}

void check_nothing_left(const SuiteOutcome& run) {
  check_no_process_left(run);
  CHECK_MSG(run.leftovers.empty(), "TMPDIR still holds {}", fmt::join(run.leftovers, ", "));
}

void check_nothing_outlived(const SuiteOutcome& run) {
  check_nothing_left(run);
  for (const nlohmann::json& invocation : run.invocations) {
    // A missing QRX_HOME reads as empty and fails the check below.
    const std::string home = invocation.at("env").value("QRX_HOME", "");
    CHECK_MSG(!home.empty() && !std::filesystem::exists(home), "home left or re-created: {}", home);
  }
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // Resuming behind the whole match means "aa" in "aaaa" is found at 0 and 2 and counts 2.
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace verdicts
