// The flaky cases a run with --repeat finds.

#include "runner/outcome_tally.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

using runner::Outcome;

UNIT_TEST(outcome_tally_names_the_cases_that_both_passed_and_failed) {
  runner::OutcomeTally tally;
  // Two passes and one failure make three runs, hence the 2/3 expected below.
  for (const Outcome outcome : {Outcome::passed, Outcome::failed, Outcome::passed}) {
    tally.add("wobbly", outcome);
  }
  // Repeating a single outcome, be it a pass or a failure, does not make a case flaky.
  tally.add("steady", Outcome::passed);
  tally.add("steady", Outcome::passed);
  tally.add("broken", Outcome::failed);
  tally.add("broken", Outcome::failed);
  // Neither a skip nor a cut-short run says anything about flakiness.
  tally.add("cut", Outcome::passed);
  // Only the pass above is counted, so this case ends with one pass and no failure and stays off
  // the list.
  tally.add("cut", Outcome::interrupted);
  tally.add("cut", Outcome::ignored);
  tally.add("cut", Outcome::not_run);
  // Added last but expected first, because the tally's map is ordered by name.
  tally.add("another_wobbly", Outcome::failed);
  tally.add("another_wobbly", Outcome::passed);

  std::vector<std::string> found;
  for (const auto& flaky : tally.flaky()) {
    found.push_back(fmt::format("{} {}/{}", flaky.name, flaky.passed, flaky.runs));
  }
  CHECK_EQ(found, (std::vector<std::string>{"another_wobbly 1/2", "wobbly 2/3"}),
           "flaky cases by name, with passes and runs");
}

}  // namespace
