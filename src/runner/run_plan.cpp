/*
 * Decides the order in which cases run and prepares what a run says afterwards. run_order lays out
 * the rounds, shuffled when there is a seed. OutcomeTally gathers the outcomes of each case by
 * name and picks out those that both passed and failed. rerun_hint turns the options and the
 * summary, including its flaky cases, into a command line, with shell_word quoting the parts that
 * come from outside. colour_for stands apart and settles whether output is coloured.
 */
#include "runner/run_plan.h"

#include <algorithm>
#include <chrono>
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
  // Places from `last` on are settled. With 7 cases the first pick is 0 to 6 and goes to place 6,
  // the next is 0 to 5, and so on until one case is left. The number of cases shapes every pick,
  // so a seed gives the same order only for the same selection.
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

// `word` in $'...': control bytes, backslash and single quote escaped.
std::string ansi_c_quoted(std::string_view word) {
  // A line feed becomes \x0a, always with two digits, so that a digit or letter after it is not
  // read as part of the escape.
  std::string quoted = "$'";
  for (const char c : word) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // bytes below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'')
      quoted += fmt::format("\\{}", c);
    else if (byte < 0x20 || byte == 0x7f)
      quoted += fmt::format("\\x{:02x}", byte);
    else
      quoted += c;
  }
  return quoted + "'";
}

// "cd DIR && NAME=VALUE ... " as the program's setting asks, each part quoted.
std::string setting_prefix(const RerunSetting& setting) {
  std::string prefix;
  if (!setting.directory.empty())
    prefix += "cd " + shell_word(setting.directory) + " && ";
  for (const auto& [name, value] : setting.environment)
    prefix += name + "=" + shell_word(value) + " ";
  return prefix;
}

// The options that chose the cases of a run, as its command line gave them.
std::string selection_words(const Options& options) {
  std::string words;
  for (const auto& filter : options.filters) words += " " + shell_word(filter);
  if (options.exact)
    words += " --exact";
  for (const auto& pattern : options.skip) words += " --skip " + shell_word(pattern);
  if (options.ignored == IgnoredCases::only)
    words += " --ignored";
  else if (options.ignored == IgnoredCases::include)
    words += " --include-ignored";
  return words;
}

// Whether one of `names` both passed and failed in the run.
bool any_flaky(const std::set<std::string>& names, const RunSummary& summary) {
  return std::any_of(summary.flaky.begin(), summary.flaky.end(),
                     [&](const FlakyCase& flaky) { return names.contains(flaky.name); });
}

// The g format drops trailing zeros: 1500 ms gives "1.5" and 2000 ms gives "2".
std::string seconds_word(std::chrono::milliseconds duration) {
  return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

// The limits a run's children had that differ from the defaults.
std::string limit_words(const platform::ChildLimits& limits) {
  std::string words;
  if (limits.time_limit)
    words += " --timeout " + seconds_word(*limits.time_limit);
  if (limits.output_grace != platform::ChildLimits{}.output_grace)
    words += " --output-grace " + seconds_word(limits.output_grace);
  return words;
}

}  // namespace

std::vector<const TestDescriptor*> run_order(const std::vector<const TestDescriptor*>& selected,
                                             unsigned repeat, std::optional<std::uint64_t> seed) {
  std::vector<const TestDescriptor*> order;
  order.reserve(selected.size() * repeat);
  // One engine serves all rounds, so each round gets a different shuffle while the whole sequence
  // still follows from the seed. Without a seed its output is not used.
  std::mt19937_64 engine(seed.value_or(0));
  for (unsigned round = 0; round < repeat; ++round) {
    std::vector<const TestDescriptor*> cases = selected;
    if (seed)
      shuffle_with(cases, engine);
    order.insert(order.end(), cases.begin(), cases.end());
  }
  return order;
}

// Outcomes other than passed and failed are not counted, so an ignored or interrupted round can't
// make a case flaky.
void OutcomeTally::add(std::string_view name, Outcome outcome) {
  if (outcome != Outcome::passed && outcome != Outcome::failed)
    return;
  auto found = counts_.find(name);
  if (found == counts_.end())
    found = counts_.emplace(std::string(name), Counts{}).first;
  ++(outcome == Outcome::passed ? found->second.passed : found->second.failed);
}

// The last number is the rounds that counted, not the failures: 3 passes and 37 failures give 3
// and 40.
std::vector<FlakyCase> OutcomeTally::flaky() const {
  std::vector<FlakyCase> flaky;
  for (const auto& [name, counts] : counts_) {
    if (counts.passed > 0 && counts.failed > 0)
      flaky.push_back({name, counts.passed, counts.passed + counts.failed});
  }
  return flaky;
}

// An explicit choice wins over the environment. Only the automatic one looks at the terminal,
// NO_COLOR and TERM, and a NO_COLOR that is set but empty does not turn colour off.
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

// Chooses the lightest form that a shell reads back as the same word: bare, in single quotes, or
// in $'...' when there are control bytes. An empty word must become '' or it would vanish from the
// command.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-./=:,+@%") == std::string_view::npos;
  if (plain)
    return std::string(word);
  const auto control = [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  };
  if (std::any_of(word.begin(), word.end(), control))
    return ansi_c_quoted(word);
  std::string quoted = "'";
  for (const char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string rerun_hint(const RerunRequest& request) {
  // The set drops repeated names and sorts them, so the command does not depend on the order in
  // which cases failed.
  std::set<std::string> names;
  for (const auto& report : request.summary.failures) {
    if (report.outcome == Outcome::failed)
      names.insert(report.name);
  }
  if (names.empty())
    return "";
  const Options& options = request.options;
  const bool shuffled = options.shuffle_seed.has_value();
  std::string hint =
      shuffled ? "To look closer, rerun the same cases in the same order with --diagnose:\n  "
               : fmt::format("To look closer, rerun the failed case{} with --diagnose:\n  ",
                             names.size() == 1 ? "" : "s");
  hint += setting_prefix(request.setting) + shell_word(request.program);
  if (shuffled) {
    // Naming only the failed cases would change the number being shuffled and so the order. The
    // selection is repeated in full instead.
    hint += selection_words(options) + fmt::format(" --shuffle --seed {} --test-threads {}",
                                                   *options.shuffle_seed, options.threads);
  } else {
    hint += " --exact";
    for (const auto& name : names) hint += " " + shell_word(name);
  }
  // A shuffled run keeps its rounds because the later ones have orders of their own, and the
  // failure may belong to one of them.
  if (options.repeat > 1 && (shuffled || any_flaky(names, request.summary)))
    hint += fmt::format(" --repeat {}", options.repeat);
  hint += limit_words(options.child_limits) + " --diagnose\n";
  if (!request.note.empty())
    hint += std::string(request.note) + "\n";
  return hint;
}

}  // namespace runner
