// The rerun hint of a failed run.

#include "runner/rerun_hint.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

using runner::Outcome;

// The hint for `failures` of a run with `options` and `setting`.
std::string hint_for(const std::vector<runner::CaseReport>& failures,
                     const runner::Options& options = {}, const runner::RerunSetting& setting = {},
                     std::vector<runner::FlakyCase> flaky = {}, std::string_view note = "") {
  // Just the failures and the flaky cases are filled in; the other members keep their defaults, so
  // the hint cannot draw on counts from these tests.
  runner::RunSummary summary;
  summary.failures = failures;
  summary.flaky = std::move(flaky);
  return runner::rerun_hint({.program = "build/bin/suite",
                             .options = options,
                             .summary = summary,
                             .setting = setting,
                             .note = note});
}

UNIT_TEST(rerun_hint_names_each_failed_case_once_in_one_command) {
  using runner::CaseReport;
  // Chosen to show sorting, merging and leaving out at once: zeta comes before alpha and appears
  // twice, and "cut" was interrupted. The command is expected to name alpha and zeta only.
  const std::vector<CaseReport> failures{
      {.name = "zeta",
       .outcome = Outcome::failed,
       .seconds = 0,
       .captured = "",
       .failure = {.message = "x"}},
      {.name = "alpha",
       .outcome = Outcome::failed,
       .seconds = 0,
       .captured = "",
       .failure = {.message = "x"}},
      {.name = "zeta",
       .outcome = Outcome::failed,
       .seconds = 0,
       .captured = "",
       .failure = {.message = "x"}},
      {.name = "cut",
       .outcome = Outcome::interrupted,
       .seconds = 0,
       .captured = "",
       .failure = {.message = "interrupted by SIGINT"}},
  };
  // The note goes on a line of its own after the command, and the hint supplies its line feed.
  CHECK_EQ(hint_for(failures, {}, {}, {}, "Homes are gone."),
           "To look closer, rerun the failed cases with --diagnose:\n"
           "  build/bin/suite --exact alpha zeta --diagnose\nHomes are gone.\n",
           "the hint");
  // With one failure the heading says "case", not "cases". The program's path has a space and must
  // be quoted to stay one shell word, and the empty note adds no line.
  runner::RunSummary summary;
  summary.failures = {failures[0]};
  CHECK_EQ(runner::rerun_hint({.program = "/my dir/suite",
                               .options = {},
                               .summary = summary,
                               .setting = {},
                               .note = ""}),
           "To look closer, rerun the failed case with --diagnose:\n"
           "  '/my dir/suite' --exact zeta --diagnose\n",
           "one case, a path that needs quoting, no note");
  // An interrupted case gives nothing to rerun, and the note is then dropped as well instead of
  // standing alone.
  CHECK_EQ(hint_for({failures[3]}, {}, {}, {}, "note"), "",
           "nothing when no case failed on its own");
}

UNIT_TEST(rerun_hint_carries_what_reproduces_the_run) {
  using runner::CaseReport;
  const std::vector<CaseReport> failed{{.name = "alpha",
                                        .outcome = Outcome::failed,
                                        .seconds = 0,
                                        .captured = "",
                                        .failure = {.message = "x"}}};
  runner::Options limits;
  // Milliseconds are printed as seconds without needless decimals: 1500 gives 1.5, and the 2000
  // below gives 2.
  limits.child_limits.time_limit = std::chrono::milliseconds(1500);
  limits.child_limits.output_grace = std::chrono::milliseconds(2000);
  runner::Options repeated;
  // Used by two rows: the count is left out when the case failed every round and kept as --repeat
  // 40 when it is listed as flaky, with 3 passes in 40 runs.
  repeated.repeat = 40;
  runner::Options shuffled;
  // A seed gives the same order only for the same selected list, and run_order carries one engine
  // through all rounds. The expected command therefore keeps the filters, the skips and the repeat
  // count and does not narrow the run to --exact alpha.
  shuffled.shuffle_seed = 5;
  shuffled.threads = 3;
  shuffled.repeat = 2;
  shuffled.filters = {"sentinel", "a b"};
  shuffled.skip = {"remind"};
  shuffled.ignored = runner::IgnoredCases::include;
  // Only the value with a space is quoted, and the quotes start after the equals sign, so the
  // shell still reads an assignment.
  const runner::RerunSetting setting{.environment = {{"KIV_BIN", "/k iv"}, {"KIV_WRAPPER", "env"}},
                                     .directory = "/repo dir"};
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
      {"a flaky case", hint_for(failed, repeated, {}, {{.name = "alpha", .passed = 3, .runs = 40}}),
       "build/bin/suite --exact alpha --repeat 40 --diagnose"},
      {"a shuffled run", hint_for(failed, shuffled),
       "build/bin/suite sentinel 'a b' --skip remind --include-ignored --shuffle --seed 5 "
       "--test-threads 3 --repeat 2 --diagnose"},
  };
  for (const Row& row : rows) {
    // Skips the heading line. For a hint without a line feed, npos + 1 wraps to 0, so the whole
    // text is compared and the check fails without substr throwing.
    const std::size_t first_end = row.hint.find('\n');
    CHECK_EQ(row.hint.substr(first_end + 1), "  " + std::string(row.expected_command) + "\n",
             "[{}] the command: {}", row.situation, row.hint);
  }
}

}  // namespace
