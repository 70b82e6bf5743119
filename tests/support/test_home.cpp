#include "support/test_home.h"

#include <exception>

#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "runner/runner.h"

namespace suite {

TestHome::TestHome()
    : dir_("version_changelog-"), exceptions_at_creation_(std::uncaught_exceptions()) {}

TestHome::~TestHome() {
  // A failed case's home is the evidence of what kiv did: under --diagnose
  // it stays for the user to open. An interrupted run still cleans up.
  const bool failing = std::uncaught_exceptions() > exceptions_at_creation_;
  if (failing && testrunner::diagnosing() && platform::interrupt_signal() == 0) {
    dir_.keep();
    testrunner::case_diagnosis() << "test home kept: " << dir_.path().string() << '\n';
  }
}

std::optional<std::string> read_home_file(const std::filesystem::path& home,
                                          const std::filesystem::path& relative) {
  return platform::read_regular_file_below(home, relative, kHomeFileLimit);
}

bool home_file_exists(const std::filesystem::path& home, const std::filesystem::path& relative) {
  return platform::regular_file_below(home, relative);
}

}  // namespace suite
