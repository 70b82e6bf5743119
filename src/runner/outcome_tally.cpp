/*
 * Counts by name how often a case passed and how often it failed. add() drops other outcomes, so a
 * case that was only ignored gets no entry, and flaky() picks the names with at least one of each.
 */
#include "runner/outcome_tally.h"

namespace runner {

void OutcomeTally::add(std::string_view name, Outcome outcome) {
  if (outcome != Outcome::passed && outcome != Outcome::failed)
    return;
  auto found = counts_.find(name);
  if (found == counts_.end())
    found = counts_.emplace(std::string(name), Counts{}).first;
  ++(outcome == Outcome::passed ? found->second.passed : found->second.failed);
}

std::vector<FlakyCase> OutcomeTally::flaky() const {
  std::vector<FlakyCase> flaky;
  for (const auto& [name, counts] : counts_) {
    if (counts.passed > 0 && counts.failed > 0)
      flaky.push_back(
          {.name = name, .passed = counts.passed, .runs = counts.passed + counts.failed});
  }
  return flaky;
}

}  // namespace runner
