// A unit-test program with known outcomes, run as a child by runner_test.cpp:
// three cases pass (one leaves a note for the user), three fail (an equality check, a thrown error,
// a truth check after odd bytes of output) and one is ignored. Every case that runs leaves an empty
// marker file named after it in $SAMPLE_MARKER_DIR, so the caller can tell which cases ran.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "runner/case_context.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

void leave_marker(std::string_view name) {
  const char* dir = std::getenv("SAMPLE_MARKER_DIR");
  if (dir != nullptr)
    platform::write_file(std::filesystem::path(dir) / name, "");
}

UNIT_TEST(alpha_passes) {
  leave_marker("alpha_passes");
  runner::case_stderr() << "alpha note\n";
}

UNIT_TEST(alpha_passes_again) {
  leave_marker("alpha_passes_again");
  runner::case_stderr() << "alpha again note\n";
}

UNIT_TEST(beta_fails) {
  leave_marker("beta_fails");
  runner::case_stderr() << "beta captured note\n";
  CHECK_EQ(std::string("left"), std::string("right"), "values differ in {}", "beta");
}

UNIT_TEST_NAMED(delta_ignored, "delta_ignored", runner::Run::ignored) {
  leave_marker("delta_ignored");
}

UNIT_TEST(epsilon_throws) {
  leave_marker("epsilon_throws");
  throw std::runtime_error("plain error");
}

UNIT_TEST(gamma_passes) {
  leave_marker("gamma_passes");
  runner::case_stderr() << "gamma note\n";
  runner::case_note("a note for the user from gamma");
}

UNIT_TEST(zeta_fails_after_odd_output) {
  leave_marker("zeta_fails_after_odd_output");
  runner::case_stderr() << "odd \xFF\xC0 bytes and \x01 control\n";
  CHECK(1 + 1 == 3);
}

}  // namespace
