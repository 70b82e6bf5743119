#include <chrono>

#include "platform/process_start.h"
#include "platform/subprocess.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

// Without a way to adopt orphans, every run says that what left the child's
// process group could not be followed, instead of claiming none did.
UNIT_TEST(without_adoption_every_run_says_escapees_cannot_be_followed) {
  CHECK_MSG(platform::start_state().orphans == platform::OrphanAdoption::not_available,
            "the start state says orphans are not adopted");
  const auto run = platform::run_child({.program = CHILD_TOOL_BIN,
                                        .arguments = {"exit", "0"},
                                        .environment = {},
                                        .input = std::nullopt});
  CHECK_MSG(run.escapees.watch == platform::EscapeWatch::not_possible, "a run says so");
  CHECK_EQ(run.escapees.stopped, std::size_t{0}, "and counts none");
  const auto sweep = platform::stop_adopted_processes(std::chrono::milliseconds(100));
  CHECK_MSG(sweep.watch == platform::EscapeWatch::not_possible, "the final sweep says so");
}

}  // namespace
