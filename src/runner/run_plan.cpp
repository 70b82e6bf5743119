#include "runner/run_plan.h"

#include <cstdlib>
#include <random>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace runner {
namespace {

// Fisher-Yates with the engine's raw output: std::shuffle and the standard
// distributions may differ between library versions, and a seed must replay
// the same order wherever it is given.
void shuffle_with(std::vector<const TestDescriptor*>& cases, std::mt19937_64& engine) {
  for (std::size_t last = cases.size(); last > 1; --last) {
    const std::size_t pick = static_cast<std::size_t>(engine() % last);
    std::swap(cases[last - 1], cases[pick]);
  }
}

bool variable_equals(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && value == set;
}

bool set_and_not_empty(const char* name) {
  const char* set = std::getenv(name);
  return set != nullptr && *set != '\0';
}

}  // namespace

std::vector<const TestDescriptor*> run_order(const std::vector<const TestDescriptor*>& selected,
                                             unsigned repeat, std::optional<std::uint64_t> seed) {
  std::vector<const TestDescriptor*> order;
  order.reserve(selected.size() * repeat);
  std::mt19937_64 engine(seed.value_or(0));
  for (unsigned round = 0; round < repeat; ++round) {
    std::vector<const TestDescriptor*> cases = selected;
    if (seed)
      shuffle_with(cases, engine);
    order.insert(order.end(), cases.begin(), cases.end());
  }
  return order;
}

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
      flaky.push_back({name, counts.passed, counts.passed + counts.failed});
  }
  return flaky;
}

Colour colour_for(ColourChoice choice, bool terminal) {
  switch (choice) {
    case ColourChoice::always:
      return Colour::on;
    case ColourChoice::never:
      return Colour::off;
    case ColourChoice::automatic:
      break;
  }
  const bool colour =
      terminal && !set_and_not_empty("NO_COLOR") && !variable_equals("TERM", "dumb");
  return colour ? Colour::on : Colour::off;
}

std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-./=:,+@%") == std::string_view::npos;
  if (plain)
    return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string rerun_hint(std::string_view program, const std::vector<CaseReport>& failures,
                       std::string_view note) {
  std::set<std::string> names;
  for (const auto& report : failures) {
    if (report.outcome == Outcome::failed)
      names.insert(shell_word(report.name));
  }
  if (names.empty())
    return "";
  std::string hint = fmt::format(
      "To look closer, rerun the failed case{} with --diagnose:\n  {} --exact {} --diagnose\n",
      names.size() == 1 ? "" : "s", shell_word(program), fmt::join(names, " "));
  if (!note.empty())
    hint += std::string(note) + "\n";
  return hint;
}

}  // namespace runner
