// The order a run takes, the flaky cases it finds, its colour decision and
// the rerun hint of a failed run.

#include "runner/run_plan.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/environment_lock.h"
#include "testkit/scoped_variable.h"

namespace {

using runner::Outcome;
using runner::TestDescriptor;

// Seven cases named "a" to "g".
std::vector<const TestDescriptor*> all_cases() {
  // The descriptors are static because the returned pointers outlive the call, and so that two
  // calls hand out the same cases. The lambda fills them once, and each name is a one-letter view
  // into a string literal, which lives as long as the program.
  static const std::vector<TestDescriptor> cases = [] {
    std::vector<TestDescriptor> named(7);
    for (std::size_t at = 0; at < named.size(); ++at)
      named[at].name = std::string_view("abcdefg").substr(at, 1);
    return named;
  }();
  std::vector<const TestDescriptor*> order;
  for (const auto& test : cases) order.push_back(&test);
  return order;
}

// With one letter per case the joined names spell the order, so a whole run compares as one
// string.
std::string names_of(const std::vector<const TestDescriptor*>& order) {
  std::string names;
  for (const auto* test : order) names += test->name;
  return names;
}

UNIT_TEST(run_order_repeats_rounds_and_shuffles_each_by_its_seed_alone) {
  CHECK_EQ(names_of(runner::run_order(all_cases(), 1, std::nullopt)), "abcdefg",
           "one round in the registry's order");
  CHECK_EQ(names_of(runner::run_order(all_cases(), 3, std::nullopt)), "abcdefgabcdefgabcdefg",
           "three rounds, one after another");

  // Two rounds of seven give 14 letters: "bedfacg", then "cgdbfae". The rounds differ, so the
  // second is shuffled anew and does not replay the first.
  const std::string shuffled = names_of(runner::run_order(all_cases(), 2, 42));
  CHECK_EQ(shuffled, names_of(runner::run_order(all_cases(), 2, 42)),
           "the same seed, the same order");
  // The engine's output is fixed by the standard: this order holds on any machine.
  CHECK_EQ(shuffled, "bedfacgcgdbfae", "the order of seed 42");
  // Cutting after the seventh letter separates the rounds. Sorting each half back to "abcdefg"
  // shows that the shuffle stays inside a round: no case is lost, doubled or moved into the other
  // one.
  for (const std::string& round : {shuffled.substr(0, 7), shuffled.substr(7)}) {
    std::string sorted = round;
    std::sort(sorted.begin(), sorted.end());
    CHECK_EQ(sorted, "abcdefg", "round {} holds each case once", round);
  }
  CHECK_MSG(shuffled != names_of(runner::run_order(all_cases(), 2, 43)),
            "another seed, another order: {}", shuffled);
  // An empty selection stays empty even with three rounds and a seed.
  CHECK_EQ(names_of(runner::run_order({}, 3, 42)), "", "nothing to order");
}

UNIT_TEST(outcome_tally_names_the_cases_that_both_passed_and_failed) {
  runner::OutcomeTally tally;
  for (const Outcome outcome : {Outcome::passed, Outcome::failed, Outcome::passed}) {
    tally.add("wobbly", outcome);
  }
  tally.add("steady", Outcome::passed);
  tally.add("steady", Outcome::passed);
  tally.add("broken", Outcome::failed);
  tally.add("broken", Outcome::failed);
  // Neither a skip nor a cut-short run says anything about flakiness.
  tally.add("cut", Outcome::passed);
  // "cut" already has one pass, so if one of these three outcomes were counted as a failure it
  // would turn up among the flaky cases.
  tally.add("cut", Outcome::interrupted);
  tally.add("cut", Outcome::ignored);
  tally.add("cut", Outcome::not_run);
  // Added last but expected first, which shows that the result is sorted by name and not by
  // arrival.
  tally.add("another_wobbly", Outcome::failed);
  tally.add("another_wobbly", Outcome::passed);

  std::vector<std::string> found;
  // Each entry reads passes/runs: "wobbly" passed, failed and passed, hence 2/3. "steady" and
  // "broken" had the same outcome twice and must be absent.
  for (const auto& flaky : tally.flaky()) {
    found.push_back(fmt::format("{} {}/{}", flaky.name, flaky.passed, flaky.runs));
  }
  CHECK_EQ(found, (std::vector<std::string>{"another_wobbly 1/2", "wobbly 2/3"}),
           "flaky cases by name, with passes and runs");
}

UNIT_TEST(colour_follows_the_choice_the_terminal_no_color_and_term) {
  using runner::Colour;
  using runner::ColourChoice;
  // The optionals keep an unset variable (nullopt) apart from one set to the empty string.
  struct Row {
    ColourChoice choice;
    bool terminal;
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    Colour expected;
  };
  // Rows 1 to 5 each change one thing from row 0, so a failing row points at one condition. The
  // last two show an explicit choice winning: always with everything against colour, never with
  // everything for it.
  const std::vector<Row> rows{
      {ColourChoice::automatic, true, std::nullopt, "xterm", Colour::on},
      {ColourChoice::automatic, true, std::nullopt, std::nullopt, Colour::on},
      {ColourChoice::automatic, true, "", "xterm", Colour::on},  // empty counts as unset
      {ColourChoice::automatic, true, "1", "xterm", Colour::off},
      {ColourChoice::automatic, true, std::nullopt, "dumb", Colour::off},
      {ColourChoice::automatic, false, std::nullopt, "xterm", Colour::off},
      {ColourChoice::always, false, "1", "dumb", Colour::on},
      {ColourChoice::never, true, std::nullopt, "xterm", Colour::off},
  };
  // The environment belongs to the whole process and cases run on several threads, so the lock is
  // held across all rows. Each row's variables end with their loop pass, before the lock is
  // released.
  const auto lock = testkit::environment_lock.acquire();
  for (std::size_t at = 0; at < rows.size(); ++at) {
    const Row& row = rows[at];
    const testkit::ScopedVariable no_color("NO_COLOR", row.no_color);
    const testkit::ScopedVariable term("TERM", row.term);
    CHECK_MSG(runner::colour_for(row.choice, row.terminal) == row.expected, "row {}", at);
  }
}

// The hint for `failures` of a run with `options` and `setting`.
std::string hint_for(const std::vector<runner::CaseReport>& failures,
                     const runner::Options& options = {}, const runner::RerunSetting& setting = {},
                     std::vector<runner::FlakyCase> flaky = {}, std::string_view note = "") {
  // Just the two lists are filled, so the hint has to come from them and not from the summary's
  // counters.
  runner::RunSummary summary;
  summary.failures = failures;
  summary.flaky = std::move(flaky);
  // The request holds references and views, not copies. The summary and the arguments outlive the
  // call, and the result is a string of its own.
  return runner::rerun_hint({"build/bin/suite", options, summary, setting, note});
}

UNIT_TEST(rerun_hint_names_each_failed_case_once_in_one_command) {
  using runner::CaseReport;
  // "zeta" appears twice, as it would under --repeat, and ahead of "alpha". The hint must drop the
  // duplicate, sort the names and leave out the interrupted case.
  const std::vector<CaseReport> failures{
      {"zeta", Outcome::failed, 0, "", "x"},
      {"alpha", Outcome::failed, 0, "", "x"},
      {"zeta", Outcome::failed, 0, "", "x"},
      {"cut", Outcome::interrupted, 0, "", "interrupted by SIGINT"},
  };
  CHECK_EQ(hint_for(failures, {}, {}, {}, "Homes are gone."),
           "To look closer, rerun the failed cases with --diagnose:\n"
           "  build/bin/suite --exact alpha zeta --diagnose\nHomes are gone.\n",
           "the hint");
  // Built by hand because hint_for fixes the program path, and this check needs one with a space
  // in it.
  runner::RunSummary summary;
  summary.failures = {failures[0]};
  CHECK_EQ(runner::rerun_hint({"/my dir/suite", {}, summary, {}, ""}),
           "To look closer, rerun the failed case with --diagnose:\n"
           "  '/my dir/suite' --exact zeta --diagnose\n",
           "one case, a path that needs quoting, no note");
  // The note is advice about a rerun, so it is dropped too when there is nothing to rerun.
  CHECK_EQ(hint_for({failures[3]}, {}, {}, {}, "note"), "",
           "nothing when no case failed on its own");
}

UNIT_TEST(rerun_hint_carries_what_reproduces_the_run) {
  using runner::CaseReport;
  const std::vector<CaseReport> failed{{"alpha", Outcome::failed, 0, "", "x"}};
  // Limits are set in milliseconds but printed in seconds without needless decimals: 1500 becomes
  // 1.5 and 2000 becomes 2.
  runner::Options limits;
  limits.child_limits.time_limit = std::chrono::milliseconds(1500);
  limits.child_limits.output_grace = std::chrono::milliseconds(2000);
  // Used for two rows: without a flaky entry the case failed each round, so one run shows it again
  // and --repeat is left out; with one, all 40 rounds are asked for.
  runner::Options repeated;
  repeated.repeat = 40;
  // A shuffled order depends on the whole selection, so the command repeats the filters and skips
  // in place of --exact alpha. Here --repeat 2 stays although no case is flaky.
  runner::Options shuffled;
  shuffled.shuffle_seed = 5;
  shuffled.threads = 3;
  shuffled.repeat = 2;
  shuffled.filters = {"sentinel", "a b"};
  shuffled.skip = {"remind"};
  shuffled.ignored = runner::IgnoredCases::include;
  // In an assignment just the value is quoted, as in KIV_BIN='/k iv'; with the name inside the
  // quotes a shell would take the word for a command.
  const runner::RerunSetting setting{{{"KIV_BIN", "/k iv"}, {"KIV_WRAPPER", "env"}}, "/repo dir"};
  struct Row {
    std::string_view situation;
    std::string hint;
    std::string_view expected_command;
  };
  const std::vector<Row> rows{
      {"the limits", hint_for(failed, limits),
       "build/bin/suite --exact alpha --timeout 1.5 "
       "--output-grace 2 --diagnose"},
      {"the variables and the directory", hint_for(failed, {}, setting),
       "cd '/repo dir' && KIV_BIN='/k iv' KIV_WRAPPER=env build/bin/suite --exact alpha "
       "--diagnose"},
      {"a case that failed every round", hint_for(failed, repeated),
       "build/bin/suite --exact alpha --diagnose"},
      {"a flaky case", hint_for(failed, repeated, {}, {{"alpha", 3, 40}}),
       "build/bin/suite --exact alpha --repeat 40 --diagnose"},
      {"a shuffled run", hint_for(failed, shuffled),
       "build/bin/suite sentinel 'a b' --skip remind --include-ignored --shuffle --seed 5 "
       "--test-threads 3 --repeat 2 --diagnose"},
  };
  for (const Row& row : rows) {
    // Drops the heading line and compares all the rest, so a stray extra line fails as well. For
    // an empty hint, npos + 1 wraps to 0 and the check fails without substr throwing.
    const std::size_t first_end = row.hint.find('\n');
    CHECK_EQ(row.hint.substr(first_end + 1), "  " + std::string(row.expected_command) + "\n",
             "[{}] the command: {}", row.situation, row.hint);
  }
}

UNIT_TEST(shell_word_quotes_only_what_a_shell_would_change) {
  // A single quote cannot stand inside single quotes, so it's closes them, adds an escaped quote
  // and reopens them. The empty word needs '' or the argument would vanish. In the last row the
  // newline becomes \x0a and the b after it stays a letter, as bash reads at most two hex digits
  // there; the quote and backslash are escaped because $'...' interprets both.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"build/bin/suite", "build/bin/suite"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"", "''"},
      {"e\x1b[31m", "$'e\\x1b[31m'"},
      {"a\nb'c\\", "$'a\\x0ab\\'c\\\\'"},
  };
  for (const auto& [word, expected] : rows) {
    CHECK_EQ(runner::shell_word(word), expected, "{}", word);
  }
}

}  // namespace
