#include "support/test_home.h"

#include <exception>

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

}  // namespace suite
