/*
 * Builds the command line that a failed run suggests for a closer look. rerun_hint collects the
 * names of the failed cases, and the helpers add the pieces around them as words quoted for the
 * shell, each with its own separating space. A shuffled run takes another path: it repeats the
 * original selection, seed and thread count instead of naming cases. The result is empty when no
 * case has the outcome failed.
 */
#include "runner/rerun_hint.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "runner/shell_word.h"

namespace runner {
namespace {

// "cd DIR && NAME=VALUE ... " as the program's setting asks, each part quoted.
std::string setting_prefix(const RerunSetting& setting) {
  std::string prefix;
  if (!setting.directory.empty())
    prefix += "cd " + shell_word(setting.directory) + " && ";
  // The variables come after "cd DIR &&" because a shell assignment applies only to the command it
  // stands before. Placed ahead of cd, they would not reach the program.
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

std::string seconds_word(std::chrono::milliseconds duration) {
  return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

// The limits a run's children had that differ from the defaults.
std::string limit_words(const platform::ChildLimits& limits) {
  std::string words;
  if (limits.time_limit)
    words += " --timeout " + seconds_word(*limits.time_limit);
  // The default is read from a fresh ChildLimits, so this test follows if the default changes.
  if (limits.output_grace != platform::ChildLimits{}.output_grace)
    words += " --output-grace " + seconds_word(limits.output_grace);
  return words;
}

}  // namespace

std::string rerun_hint(const RerunRequest& request) {
  std::set<std::string> names;
  for (const auto& report : request.summary.failures) {
    // Interrupted cases are in the same list but are passed over, so a run with nothing but those
    // gets no hint.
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
    hint += selection_words(options) + fmt::format(" --shuffle --seed {} --test-threads {}",
                                                   *options.shuffle_seed, options.threads);
  } else {
    hint += " --exact";
    for (const auto& name : names) hint += " " + shell_word(name);
  }
  // A case that failed in every round needs just one round to fail again, so the repeat count is
  // left out for it.
  if (options.repeat > 1 && (shuffled || any_flaky(names, request.summary)))
    hint += fmt::format(" --repeat {}", options.repeat);
  hint += limit_words(options.child_limits) + " --diagnose\n";
  if (!request.note.empty())
    hint += std::string(request.note) + "\n";
  return hint;
}

}  // namespace runner
