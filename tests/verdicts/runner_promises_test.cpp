// The promises of the suite's runner and case frame, checked from outside:
// selection, containment of failures, exit statuses, independence from the
// number of threads, one case body at a time, no test home left behind, the
// environment each kiv child sees, and clear reports for bad set-ups.
//
// This file owns the promises of the suite program as its users meet them:
// its own cases and their frame, run against a kiv double. The runner's
// promises to any program built on it (options, formats, exit statuses, the
// features around the cases) are owned by src/runner/runner_test.cpp, which
// checks them on a sample program; what is checked here on selection and
// exit statuses is the suite's use of them, not the runner's rules.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runner/check.h"
#include "runner/registration.h"
#include "verdicts/double_plan.h"
#include "verdicts/expectation.h"
#include "verdicts/suite_run.h"

namespace {

using namespace verdicts;
using nlohmann::json;

// The cases a kiv that reads its payload and does nothing passes.
const std::set<std::string> kPassWhenQuiet{
    "kiv_echo_commune_guard_skips_emission",
    "no_perch_skips_emission",
    "sentinel_equal_no_emit",
    "stop_hook_active_skips_emission",
};

// The cases a kiv that records the installed version and does nothing
// else passes; it lets every case run all its kiv runs.
const std::set<std::string> kPassWhenRecording{
    "first_install_silent_writes_sentinel",
    "malformed_sentinel_treated_as_first_install",
    "sentinel_equal_no_emit",
    "stop_hook_produces_no_stdout_on_mismatch",
};

// Named apart because its body makes two kiv runs, one in each of its sub-cases, so the expected
// counts of kiv runs below add one whenever this case is selected.
constexpr std::string_view kMalformedCase = "malformed_sentinel_treated_as_first_install";

// Verdict and report of every case, test homes masked, for comparing runs.
std::map<std::string, std::pair<std::string, std::string>> verdict_map(const SuiteOutcome& run) {
  // Keyed by case name, so the order in which cases finish, which can differ with several threads,
  // plays no part when two runs are compared.
  std::map<std::string, std::pair<std::string, std::string>> map;
  for (const auto& [name, verdict] : run.report.verdicts) {
    // The report is kept beside the event, so two runs that fail the same case for different
    // reasons compare unequal. The mask uses this run's own temporary directory, so paths into it
    // do not make equal reports differ.
    map[name] = {verdict.event, without_homes(verdict.report, run.temp_dir)};
  }
  return map;
}

// The diagnostic form of exit code `code`, to compare statuses in checks.
std::string exited(int code) {
  return platform::ExitStatus::exited(code).describe();
}

// A set, to compare with the sets of names gathered from reports whatever their order. It would
// hide a name registered twice, which is why the listing test looks for duplicates in case_names()
// itself.
std::set<std::string> all_cases() {
  return {case_names().begin(), case_names().end()};
}

// Context for the messages of failed checks. The cut at 2000 bytes keeps a noisy run readable;
// substr from position 0 gives the whole text when it is shorter, the empty string included.
std::string describe(const SuiteOutcome& run) {
  return fmt::format("suite {}; verdicts {}; stderr: {}", run.status.describe(),
                     fmt::join(verdict_map(run), ", "), run.err.substr(0, 2000));
}

// The marker tells a variable that is absent from one that is set but empty. An invocation logged
// without an "env" object makes at() throw.
std::string env_of(const json& invocation, const std::string& name) {
  const json& env = invocation.at("env");
  return env.contains(name) ? env.at(name).get<std::string>() : "<unset>";
}

// Every case of `run` finished, each with the expected verdict.
void check_full_run(const SuiteOutcome& run, const std::set<std::string>& passing) {
  // The count is checked apart from the passing set, because a case that gave no verdict would be
  // missing there just as a failed one is.
  CHECK_MSG(run.report.verdicts.size() == case_names().size(), "not every case finished: {}",
            describe(run));
  CHECK_EQ(cases_with(run.report, "ok"), passing, "passing cases; {}", describe(run));
  // The suite's status follows from the expected set alone: 0 only when it names every case, as
  // for the real kiv, and 1 as soon as one case is left out, as with kPassWhenQuiet or an empty
  // set.
  const int status = passing.size() == case_names().size() ? 0 : 1;
  CHECK_EQ(run.status.describe(), exited(status), "suite status; {}", describe(run));
  CHECK_MSG(run.leftovers.empty(), "TMPDIR still holds {}", fmt::join(run.leftovers, ", "));
}

// ---------------------------------------------------------------------------
// Selection

UNIT_TEST(list_prints_each_name_then_the_count_and_runs_no_child) {
  // A plan is given although no kiv should start: a double that did run would log itself and show
  // in the count of invocations checked at the end.
  const SuiteOutcome run =
      run_suite({.arguments = {"--list"}, .plan = quiet_hook(), .format = ReportFormat::pretty});
  const auto& names = case_names();
  // For two cases a and b this builds "a: test\nb: test\n\n2 tests\n": one line for each name,
  // then an empty line and the count.
  std::string expected;
  for (const auto& name : names) expected += name + ": test\n";
  expected += fmt::format("\n{} tests\n", names.size());
  CHECK_EQ(run.out, expected, "listing");
  // In a sorted list equal names are neighbours, so adjacent_find is enough to rule out duplicates
  // once is_sorted holds.
  CHECK_MSG(std::is_sorted(names.begin(), names.end()) &&
                std::adjacent_find(names.begin(), names.end()) == names.end(),
            "names in ascending order, each once: {}", fmt::join(names, ", "));
  // What --list names is exactly what a run runs.
  std::set<std::string> ran;
  // The loop binds to a data member of the temporary outcome, which keeps that outcome alive until
  // the loop ends. Going through a function that returns a reference, such as an accessor, would
  // leave it dangling before C++23.
  for (const auto& [name, verdict] : run_suite({.plan = quiet_hook()}).report.verdicts) {
    ran.insert(name);
  }
  CHECK_EQ(ran, all_cases(), "cases that a full run reports");
  CHECK_EQ(run.status.describe(), exited(0), "status");
  CHECK_EQ(run.invocations.size(), std::size_t{0}, "kiv runs during --list");
  CHECK_MSG(run.leftovers.empty(), "TMPDIR holds {}", fmt::join(run.leftovers, ", "));
}

UNIT_TEST(filters_exact_names_and_skip_select_as_documented) {
  // These must be all the cases with "remind" in their name, since the rows below select or skip
  // them by that word. A new case of that kind has to be added here; other new cases reach
  // all_but_remind through the registry.
  const std::set<std::string> remind{"version_remind_missing_arg_exits_nonzero",
                                     "version_remind_non_semver_exits_1",
                                     "version_remind_rollback_round_trip"};
  std::set<std::string> all_but_remind = all_cases();
  for (const auto& name : remind) all_but_remind.erase(name);
  std::set<std::string> remind_and_no_perch = remind;
  remind_and_no_perch.insert("no_perch_skips_emission");
  struct Row {
    std::vector<std::string> arguments;
    std::set<std::string> selected;
  };
  // Without --exact a filter matches any part of a name, several filters add up, and --skip takes
  // away from the result: "remind" finds three cases, and skipping "semver" and "rollback" leaves
  // one. With --exact both filters and skips compare whole names, so "sentinel" selects nothing,
  // and skipping "sentinel" does not remove sentinel_equal_no_emit.
  const std::vector<Row> rows{
      {{"--exact", "sentinel_equal_no_emit"}, {"sentinel_equal_no_emit"}},
      {{"sentinel"},
       {"first_install_silent_writes_sentinel", std::string(kMalformedCase),
        "sentinel_equal_no_emit"}},
      {{"version_remind", "no_perch"}, remind_and_no_perch},
      {{"--skip", "remind"}, all_but_remind},
      {{"remind", "--skip", "semver", "--skip", "rollback"},
       {"version_remind_missing_arg_exits_nonzero"}},
      {{"--exact", "sentinel"}, {}},
      {{"--exact", "sentinel_equal_no_emit", "--skip", "sentinel"}, {"sentinel_equal_no_emit"}},
      {{"--exact", "no_perch_skips_emission", "sentinel_equal_no_emit", "--skip",
        "sentinel_equal_no_emit"},
       {"no_perch_skips_emission"}},
  };
  for (const Row& row : rows) {
    // The recording plan is needed for the count below: under the quiet plan the malformed case
    // fails in its first sub-case and never makes its second kiv run.
    const SuiteOutcome run = run_suite({.arguments = row.arguments, .plan = recording_hook()});
    const auto arguments = fmt::format("{}", fmt::join(row.arguments, " "));
    std::set<std::string> ran;
    for (const auto& [name, verdict] : run.report.verdicts) ran.insert(name);
    CHECK_EQ(ran, row.selected, "cases run for '{}'", arguments);
    // Exactly one kiv run per selected case, two for the malformed case.
    const std::size_t kiv_runs =
        row.selected.size() + row.selected.count(std::string(kMalformedCase));
    // count() on a set gives 0 or 1. The filter "sentinel" selects three cases, the malformed one
    // among them, so 3 + 1 = 4 runs are expected; "--exact sentinel" selects none and expects 0.
    CHECK_EQ(run.invocations.size(), kiv_runs, "kiv runs for '{}'", arguments);
  }
}

// ---------------------------------------------------------------------------
// Containment and exit status

UNIT_TEST(a_failing_case_does_not_stop_the_next_which_passes_on_its_own_merits) {
  const SuiteOutcome full = run_suite({.arguments = {"--test-threads", "1"}, .plan = quiet_hook()});
  check_full_run(full, kPassWhenQuiet);
  // One worker runs the cases in registry order, so each passing case takes
  // the lock right after a failed case left it poisoned.
  CHECK_EQ(full.report.finish_order, case_names(), "finishing order with one thread");
  const auto in_full_run = verdict_map(full);
  for (const auto& name : case_names()) {
    // A process of its own for each case rules out any effect of the cases before it, so a
    // difference from the full run means that a neighbour influenced the verdict or the report.
    const auto alone = verdict_map(run_case(name, quiet_hook()));
    // Looked up before at(), which would throw on a missing name without saying which case it was.
    CHECK_MSG(alone.contains(name), "{} alone gave no verdict", name);
    CHECK_EQ(alone.at(name), in_full_run.at(name), "{} alone and in the full run", name);
  }
}

UNIT_TEST(exit_status_is_0_1_2_or_4_as_documented) {
  struct Row {
    std::vector<std::string> arguments;
    int status;
  };
  // Under the quiet plan sentinel_equal_no_emit passes and first_install_silent_writes_sentinel
  // fails, so the third row shows that one failure among passes is enough for 1. A selection that
  // matches nothing gives 4 unless --no-tests=pass turns it into 0, and bad options give 2.
  const std::vector<Row> rows{
      {{"--exact", "sentinel_equal_no_emit"}, 0},
      {{"--exact", "first_install_silent_writes_sentinel"}, 1},
      {{"--exact", "sentinel_equal_no_emit", "first_install_silent_writes_sentinel"}, 1},
      {{"--exact", "no_such_case"}, 4},
      {{"--exact", "no_such_case", "--no-tests=pass"}, 0},
      {{"--test-threads", "0"}, 2},
      {{"--no-such-option"}, 2},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_suite({.arguments = row.arguments, .plan = quiet_hook()});
    CHECK_EQ(run.status.describe(), exited(row.status), "status for '{}'; {}",
             fmt::join(row.arguments, " "), describe(run));
    // A usage error has to be found before the first case starts, not merely show in the final
    // status.
    if (row.status == 2) {
      CHECK_MSG(run.invocations.empty() && run.report.verdicts.empty(),
                "a usage error ran cases: {}", describe(run));
    }
  }
}

// ---------------------------------------------------------------------------
// Threads: the same verdicts, one case body at a time

// The double's runs of `run` never overlap, and while each ran, TMPDIR held
// its own test home and no other (so no other case body was under way).
void check_one_body_at_a_time(const SuiteOutcome& run, std::size_t kiv_runs) {
  std::vector<json> runs = run.invocations;
  CHECK_EQ(runs.size(), kiv_runs, "kiv runs");
  // Sorted by start time, so comparing each run with the one before it is enough: when every run
  // ends before the next begins, no two runs anywhere in the list can overlap.
  std::sort(runs.begin(), runs.end(), [](const json& a, const json& b) {
    return a.at("start_ns").get<std::int64_t>() < b.at("start_ns").get<std::int64_t>();
  });
  std::set<std::string> homes;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string home = env_of(runs[i], "QRX_HOME");
    // The double logs the test homes it finds as a list of directory names, so the expected value
    // is a list of exactly one, the last part of this run's QRX_HOME.
    const json own = json::array({std::filesystem::path(home).filename().string()});
    // insert() reports false for a home seen before. This holds for the two runs of the malformed
    // case as well: each of its sub-cases needs a fresh home.
    CHECK_MSG(homes.insert(home).second, "two kiv runs shared the home {}", home);
    CHECK_MSG(runs[i].at("homes_at_start") == own && runs[i].at("homes_at_end") == own,
              "other test homes existed while kiv ran in {}: {}", home, runs[i].dump());
    if (i > 0) {
      // Equal times count as no overlap, since one run may end at the very clock reading at which
      // the next starts.
      CHECK_MSG(runs[i - 1].at("end_ns").get<std::int64_t>() <=
                    runs[i].at("start_ns").get<std::int64_t>(),
                "kiv runs overlapped: {} and {}", runs[i - 1].dump(), runs[i].dump());
    }
  }
}

UNIT_TEST(verdicts_are_the_same_with_one_and_eight_threads_and_bodies_never_overlap) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  // Each case runs kiv once, but the malformed case twice; a failing first
  // sub-case spares it the second run.
  const std::size_t cases = case_names().size();
  // The count stands beside its plan because it depends on it: the recording plan gets the
  // malformed case to its second run, hence cases + 1, while the same plan with exit code 3 fails
  // the first sub-case and falls back to cases.
  const std::vector<std::pair<Plan, std::size_t>> plans{
      {quiet_hook(), cases},
      {emitting_hook("test-kiv", block), cases},
      {recording_hook(), cases + 1},
      {recording_hook().exit_with(3), cases},
  };
  for (const auto& [plan, kiv_runs] : plans) {
    const SuiteOutcome one = run_suite({.arguments = {"--test-threads", "1"}, .plan = plan});
    const SuiteOutcome eight = run_suite({.arguments = {"--test-threads", "8"}, .plan = plan});
    // Needed besides the comparison of the two maps, which would also be equal if both runs had
    // lost the same cases.
    CHECK_EQ(one.report.verdicts.size(), case_names().size(), "cases finished; {}", describe(one));
    CHECK_EQ(verdict_map(eight), verdict_map(one), "verdicts with 8 and 1 threads, plan {}",
             plan.json().dump());
    CHECK_EQ(eight.status.describe(), one.status.describe(), "suite status with 8 and 1 threads");
    check_one_body_at_a_time(one, kiv_runs);
    check_one_body_at_a_time(eight, kiv_runs);
  }
}

// ---------------------------------------------------------------------------
// Test homes and the environment

UNIT_TEST(no_test_home_is_left_after_passing_failing_or_killed_runs) {
  const SuiteOutcome passing = run_suite({.kiv = KivBinary::real_kiv});
  check_full_run(passing, all_cases());
  const SuiteOutcome failing = run_suite({.plan = quiet_hook()});
  check_full_run(failing, kPassWhenQuiet);
  // SIGKILL cannot be caught, so kiv gets no chance to tidy up and removing the home is left to
  // the suite. No case may pass here, not even those that ask for a nonzero exit: death by a
  // signal does not count as one.
  const SuiteOutcome killed = run_suite({.plan = quiet_hook().die_by(SIGKILL)});
  check_full_run(killed, {});
  // Pointers, because a braced list of the outcomes themselves would copy them. Each home is
  // looked up by the path kiv was given, in addition to the look into TMPDIR that check_full_run
  // makes.
  for (const auto& run : {&failing, &killed}) {
    for (const json& invocation : run->invocations) {
      const std::string home = env_of(invocation, "QRX_HOME");
      CHECK_MSG(!std::filesystem::exists(home), "test home {} still exists", home);
    }
  }
}

UNIT_TEST(kiv_children_see_the_case_environment_and_hooks_lose_the_session_variables) {
  // Each value is one that no case sets itself, so a variable that leaks from the suite's
  // environment into a kiv child can be told from one the case chose.
  const std::vector<std::pair<std::string, std::string>> stray{
      {"KIV_ECHO_COMMUNE", "stray-echo"},     {"KIV_SESSION_ID", "stray-session"},
      {"KIV_HANDOFF_CHILD", "stray-handoff"}, {"KIV_SKIP_RESUME", "stray-resume"},
      {"QRX_OVERRIDE_PKG_VERSION", "9.9.9"},  {"QRX_HOME", "/stray/home"},
      {"ZEDODE_PLUGIN_ROOT", "/stray/root"},
  };
  const SuiteOutcome run = run_suite({.plan = recording_hook(), .environment = stray});
  check_full_run(run, kPassWhenRecording);
  std::size_t hooks = 0;
  std::size_t guarded = 0;
  for (const json& invocation : run.invocations) {
    const std::string home = env_of(invocation, "QRX_HOME");
    CHECK_MSG(std::filesystem::path(home).parent_path() == run.temp_dir,
              "kiv ran outside a test home: {}", invocation.dump());
    for (const char* name : {"ZEDODE_PLUGIN_ROOT", "HOME", "USERPROFILE"}) {
      CHECK_EQ(env_of(invocation, name), home, "{} of {}", name, invocation.dump());
    }
    CHECK_EQ(env_of(invocation, "QRX_TRAMPOLINE_GUARD"), "1", "guard of {}", invocation.dump());
    const auto args = invocation.at("args").get<std::vector<std::string>>();
    // The arguments decide which rules apply: hook-idle runs must have lost the session variables,
    // while version-remind runs in the other branch must still see them.
    if (args == std::vector<std::string>{"hook-idle"}) {
      ++hooks;
      for (const char* name : {"KIV_SESSION_ID", "KIV_HANDOFF_CHILD", "KIV_SKIP_RESUME"}) {
        CHECK_EQ(env_of(invocation, name), "<unset>", "{} of {}", name, invocation.dump());
      }
      const std::string echo = env_of(invocation, "KIV_ECHO_COMMUNE");
      // Either value is fine for a single run, but "stray-echo" is not. That exactly one run
      // carries "1" is checked after the loop, through guarded.
      CHECK_MSG(echo == "<unset>" || echo == "1", "KIV_ECHO_COMMUNE of {}", invocation.dump());
      guarded += echo == "1" ? 1 : 0;
      CHECK_EQ(env_of(invocation, "QRX_OVERRIDE_PKG_VERSION"), "1.10.10", "version of {}",
               invocation.dump());
    } else {
      // The test for an empty list comes before args[0], which must not be read when there are no
      // arguments.
      CHECK_MSG(args.size() <= 2 && !args.empty() && args[0] == "version-remind",
                "unexpected kiv arguments: {}", invocation.dump());
      for (const auto& [name, value] : stray) {
        // Only the KIV_ variables reach version-remind unchanged. The homes and the plugin root
        // are replaced for every child, as checked above, and the package version has its own rule
        // below.
        if (!name.starts_with("KIV_"))
          continue;
        CHECK_EQ(env_of(invocation, name), value, "{} of {}", name, invocation.dump());
      }
      // Only the rollback case installs a version; the others remove it.
      const bool rollback = args.size() == 2 && args[1] == "1.10.9";
      // The stray 9.9.9 must not get through in either case: the rollback run sees the case's own
      // 1.10.10, the others see no version at all.
      CHECK_EQ(env_of(invocation, "QRX_OVERRIDE_PKG_VERSION"), rollback ? "1.10.10" : "<unset>",
               "version of {}", invocation.dump());
    }
  }
  // Every case but the version-remind ones runs hook-idle once, the
  // malformed case twice.
  const auto& names = case_names();
  // count_if returns a signed number; the cast lets it be subtracted from and compared with sizes
  // without mixing signs.
  const auto remind_cases = static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(),
                    [](const std::string& name) { return name.starts_with("version_remind_"); }));
  CHECK_EQ(hooks, names.size() - remind_cases + 1, "hook-idle runs (the malformed case runs two)");
  CHECK_EQ(guarded, std::size_t{1}, "hook-idle runs with KIV_ECHO_COMMUNE=1");
  // The totals agree: with n cases, r of them version-remind, there are n - r + 1 hook runs and
  // one run for each of the r others, which makes n + 1.
  CHECK_EQ(run.invocations.size(), names.size() + 1, "kiv runs");
}

UNIT_TEST(stray_environment_changes_no_verdict_of_the_real_kiv) {
  const SuiteOutcome clean = run_suite({.kiv = KivBinary::real_kiv});
  // The baseline must pass in full first; otherwise the equal verdicts demanded below could be
  // equal failures.
  check_full_run(clean, all_cases());
  // One variable at a time, so a changed verdict points at its cause; the message below relies on
  // this when it names stray[0]. KIV_ECHO_COMMUNE gets "1", the value the guard case itself uses,
  // rather than a harmless marker.
  const std::vector<std::pair<std::string, std::string>> strays[] = {
      {{"KIV_ECHO_COMMUNE", "1"}},
      {{"KIV_SESSION_ID", "test-session"}},
      {{"KIV_HANDOFF_CHILD", "1"}},
      {{"KIV_SKIP_RESUME", "1"}},
      {{"QRX_OVERRIDE_PKG_VERSION", "2.0.0"}},
  };
  for (const auto& stray : strays) {
    const SuiteOutcome run = run_suite({.kiv = KivBinary::real_kiv, .environment = stray});
    CHECK_EQ(verdict_map(run), verdict_map(clean), "verdicts with {}={} in the suite's environment",
             stray[0].first, stray[0].second);
  }
}

// ---------------------------------------------------------------------------
// Bad set-ups

UNIT_TEST(an_unusable_kiv_bin_fails_every_case_naming_the_path) {
  for (const KivBinary kiv : {KivBinary::missing_file, KivBinary::directory}) {
    const SuiteOutcome run = run_suite({.plan = quiet_hook(), .kiv = kiv});
    // Unlike an unusable TMPDIR, a bad kiv path does not stop the suite at the start: every case
    // still finishes with a failure of its own, the status is 1 and no test home stays behind.
    check_full_run(run, {});
    for (const auto& [name, verdict] : run.report.verdicts) {
      const std::string& text = verdict.failure;
      CHECK_MSG(text.starts_with("kiv binary must be built: ") &&
                    text.find(run.kiv_bin.string()) != std::string::npos,
                "{} with KIV_BIN={}: {}", name, run.kiv_bin.string(), verdict.report);
    }
  }
}

UNIT_TEST(a_symbolic_link_to_kiv_is_accepted) {
  // Designated initializers must follow the order in which the members are declared, so these
  // fields cannot be rearranged freely.
  const SuiteOutcome to_double = run_suite({.arguments = {"--exact", "sentinel_equal_no_emit"},
                                            .plan = quiet_hook(),
                                            .kiv = KivBinary::link_to_double});
  CHECK_MSG(!mismatch(to_double, "sentinel_equal_no_emit", passes()), "{}", describe(to_double));
  // A logged run proves that the link led to the double; the verdict alone would not show which
  // program ran.
  CHECK_EQ(to_double.invocations.size(), std::size_t{1}, "kiv runs through the link");
  check_full_run(run_suite({.kiv = KivBinary::link_to_real_kiv}), all_cases());
}

UNIT_TEST(a_kiv_that_never_reads_its_input_gets_the_same_verdicts) {
  const SuiteOutcome reading = run_suite({.plan = quiet_hook()});
  // The first plan leaves its input unread until it exits, the second closes it. In neither may
  // the payload that nobody took turn into a failure of the case.
  for (Plan plan : {Plan(), Plan().close_stdin()}) {
    const SuiteOutcome run = run_suite({.plan = plan});
    CHECK_EQ(verdict_map(run), verdict_map(reading), "verdicts with plan {}", plan.json().dump());
    // The log holds null only when no step read the input; input that was read and found empty
    // would be logged as an empty string.
    CHECK_MSG(std::all_of(run.invocations.begin(), run.invocations.end(),
                          [](const json& i) { return i.at("input").is_null(); }),
              "the double read its input");
  }
}

UNIT_TEST(five_mib_on_both_streams_before_reading_input) {
  // 5,242,880 bytes, far more than a pipe holds by default. A suite that wrote all the input
  // first, or drained one stream before the other, would block for ever against a child that is
  // itself blocked on writing.
  constexpr std::size_t kFiveMib = 5 << 20;
  struct Row {
    std::string_view name;
    Plan plan;
    Expectation expected;
  };
  // The first row passes because output of nothing but spaces counts as no output, the second
  // because only the nonzero exit matters. In the third the elided number is 5,242,880 - 2 *
  // 32,736 = 5,177,408, so it changes with kFiveMib or with the length shown at each end.
  const std::vector<Row> rows{
      {"sentinel_equal_no_emit",
       Plan().print(Stream::out, " ", kFiveMib).print(Stream::err, "e", kFiveMib).read_stdin(),
       passes()},
      {"version_remind_missing_arg_exits_nonzero",
       Plan().print(Stream::out, "o", kFiveMib).print(Stream::err, "e", kFiveMib).exit_with(2),
       passes()},
      // Every byte is judged, but the report shows 32736 bytes at each end.
      {"sentinel_equal_no_emit",
       Plan().print(Stream::out, "x", kFiveMib).print(Stream::err, "e", kFiveMib).read_stdin(),
       fails("match must produce no stdout (hotfix-260517-6om); got: " + std::string(32736, 'x') +
             "[\u2026 5177408 bytes elided \u2026]" + std::string(32736, 'x'))},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_case(row.name, row.plan);
    const auto why = mismatch(run, row.name, row.expected);
    CHECK_MSG(!why, "{}: {}", row.name, why->substr(0, 2000));
  }
}

UNIT_TEST(an_unusable_tmpdir_is_said_once_before_any_case_and_nothing_runs) {
  struct Row {
    TmpdirSetting setting;
    std::string_view what;
  };
  const std::vector<Row> rows{
      {TmpdirSetting::missing, "it does not exist"},
      {TmpdirSetting::file, "it is not a directory"},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_suite({.plan = quiet_hook(), .temp_dir = row.setting});
    CHECK_EQ(run.status.describe(), exited(2), "[{}] status; {}", row.what, describe(run));
    // The expected start stops at the opening parenthesis and the expected end begins at the
    // closing one, so the detail between them is left open.
    const std::string start =
        fmt::format("error: test homes cannot be made in the temporary directory {}: {} (",
                    run.temp_dir.string(), row.what);
    CHECK_MSG(run.err.starts_with(start), "[{}] the reason first: {}", row.what, run.err);
    // The text ends in a newline and holds just one, which proves that the message was printed
    // once for the whole run and not once for each case.
    CHECK_MSG(run.err.ends_with("); set TMPDIR to a writable directory with free space (for "
                                "example TMPDIR=/tmp)\n") &&
                  std::count(run.err.begin(), run.err.end(), '\n') == 1,
              "[{}] one line, with the remedy: {}", row.what, run.err);
    CHECK_EQ(run.out, "", "[{}] no report", row.what);
    CHECK_EQ(run.invocations.size(), std::size_t{0}, "[{}] kiv never ran", row.what);
  }
}

}  // namespace
