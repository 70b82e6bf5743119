// Nothing the suite starts escapes its run, checked from outside: a kiv that
// starts daemons (setsid), a stdout that closes early or cannot be written,
// a parent that leaves odd signal dispositions, closed descriptors or an
// empty TMPDIR, a stop during the output grace, and a process limit that
// leaves no room for kiv. After each, no process and no test home is left.

#include <algorithm>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "verdicts/double_plan.h"
#include "verdicts/expectation.h"
#include "verdicts/outcome_checks.h"
#include "verdicts/suite_run.h"

namespace {

using namespace verdicts;
using nlohmann::json;

// A shell that starts the suite ("$@") after `setup`.
std::vector<std::string> shell(std::string_view setup) {
  return {"/bin/bash", "-c", fmt::format("{}", setup), "start-suite"};
}

constexpr std::string_view kOutputFailed = "error: writing the report to standard output failed (";

// The JUnit report was written to its end.
void check_junit_complete(const SuiteOutcome& run) {
  CHECK_MSG(run.junit.starts_with("<?xml") && run.junit.ends_with("</testsuites>\n"),
            "JUnit report incomplete: {}", run.junit);
}

constexpr std::string_view kNotFollowed =
    "processes that leave kiv's process group cannot be followed in this build (no adoption of "
    "orphans: the POSIX fallback)";

void require_escapees_followed() {
  if (!escapees_followed())
    runner::skip(std::string(kNotFollowed));
}

// ---------------------------------------------------------------------------
// Processes that leave kiv's process group

UNIT_TEST(processes_that_leave_the_group_are_stopped_and_the_note_counts_them) {
  require_escapees_followed();
  constexpr std::string_view kNote =
      "note: kiv hook-idle subprocess: {} started by kiv left its process group and outlived "
      "kiv; {} stopped: SIGTERM{}\n";
  const std::string one = fmt::format(kNote, "1 process", "it was", "");
  struct Row {
    std::string_view name;
    Plan plan;
    std::string note;  // a passing case shows it among its notes
    Expectation expected;
    std::size_t processes;  // the double and what it started
  };
  const Expectation no_sentinel =
      fails("sentinel must be created; perch dir exists? stderr= stdout=");
  const std::vector<Row> rows{
      {"first_install_silent_writes_sentinel", quiet_hook().spawn_escapee(1), one, no_sentinel, 2},
      {"first_install_silent_writes_sentinel", quiet_hook().spawn_escapee(3),
       fmt::format(kNote, "3 processes", "they were", ""), no_sentinel, 4},
      {"first_install_silent_writes_sentinel", quiet_hook().ignore_signal(SIGTERM).spawn_escapee(1),
       fmt::format(kNote, "1 process", "it was", ", then SIGKILL 2 s later"), no_sentinel, 2},
      {"sentinel_equal_no_emit", quiet_hook().spawn_escapee(2),
       fmt::format(kNote, "2 processes", "they were", ""), passes(), 3},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_case(row.name, row.plan);
    const std::string plan = row.plan.json().dump();
    if (row.expected.passes) {
      const auto why = mismatch(run, row.name, row.expected);
      CHECK_MSG(!why, "{} with {}: {}", row.name, plan, *why);
      CHECK_EQ(run.report.verdicts.at(std::string(row.name)).notes, row.note,
               "{} with {}: the note among the passing case's notes", row.name, plan);
    } else {
      // The note comes first, then the case's own unchanged message.
      const CaseVerdict& verdict = run.report.verdicts.at(std::string(row.name));
      CHECK_MSG(verdict.failure.starts_with(row.note), "{} with {}: report {}", row.name, plan,
                verdict.report);
      CHECK_EQ(verdict.failure.substr(row.note.size()), row.expected.failure, "{} message",
               row.name);
    }
    CHECK_EQ(run.processes.size(), row.processes, "processes logged with {}; {}", plan,
             describe(run));
    check_nothing_outlived(run);
  }
}

UNIT_TEST(a_whole_run_against_a_kiv_that_starts_daemons_leaves_nothing) {
  require_escapees_followed();
  // Each kiv run leaves a daemon that re-creates its home once
  // the home is removed.
  const SuiteOutcome run = run_suite({.plan = quiet_hook().spawn_escapee(1)});
  CHECK_EQ(run.status.describe(), exited(1), "the quiet hook fails some cases; {}", describe(run));
  CHECK_EQ(run.report.verdicts.size(), case_names().size(), "cases finished; {}", describe(run));
  CHECK_EQ(run.processes.size(), 2 * run.invocations.size(), "a daemon per kiv run; {}",
           describe(run));
  check_nothing_outlived(run);
}

UNIT_TEST(a_second_stop_signal_stops_daemons_kiv_started_as_well) {
  require_escapees_followed();
  // kiv holds off SIGTERM, so the first SIGINT leaves it running; the
  // second, sent once the suite's SIGTERM shows it took the first, ends the
  // run at once, and takes the daemons with it.
  const SuiteOutcome run = run_suite({.plan = quiet_hook().spawn_escapee(2).interrupt_twice()});
  CHECK_EQ(run.status.describe(), exited(130), "status; {}", describe(run));
  CHECK_EQ(run.processes.size(), std::size_t{3}, "kiv and two daemons; {}", describe(run));
  check_nothing_outlived(run);
}

// ---------------------------------------------------------------------------
// The report's output fails

UNIT_TEST(a_stdout_pipe_that_closes_early_stops_the_run_with_141) {
  // The reader takes the first line and closes the pipe; the first kiv run
  // waits for that, so the suite's next write meets a closed pipe.
  // The pretty format writes nothing when a case starts, so the write that
  // fails is the first case's result; one worker starts no case meanwhile.
  const SuiteOutcome run = run_suite({
      .arguments = {"--test-threads", "1"},
      .plan = quiet_hook().wait_for_file("../stdout-closed"),
      .format = ReportFormat::pretty,
      .junit = true,
      .start_through =
          shell(R"("$@" | { head -n 2; exec 0<&-; : >"${KIV_DOUBLE_PLAN%/*}/stdout-closed"; }
exit "${PIPESTATUS[0]}")"),
  });
  CHECK_EQ(run.status.describe(), exited(141), "status; {}", describe(run));
  CHECK_EQ(run.out, fmt::format("\nrunning {} tests\n", case_names().size()),
           "what the reader took");
  // Then the rerun hint for the case that failed before the pipe closed.
  const std::string said =
      fmt::format("{}{}Broken pipe); the run stops\n", kiv_under_test_lines(run), kOutputFailed);
  CHECK_EQ(run.err.substr(0, said.size()), said, "stderr");
  CHECK_MSG(
      run.err.size() == said.size() || run.err.compare(said.size(), 15, "To look closer,") == 0,
      "stderr after the error: {}", run.err);
  CHECK_EQ(run.invocations.size(), std::size_t{1}, "no further case ran; {}", describe(run));
  check_junit_complete(run);
  CHECK_MSG(run.junit.find(R"(<testcase name="block_reason_matches_reference_invariants")") !=
                std::string::npos,
            "the case that ran is in JUnit: {}", run.junit);
  check_nothing_outlived(run);
}

UNIT_TEST(a_stdout_that_cannot_be_written_stops_the_run_before_any_case) {
  struct Row {
    std::string_view setup;
    std::string reason;
  };
  const std::vector<Row> rows{
      {R"(exec "$@" >/dev/full)", "No space left on device"},
      {R"(exec "$@" >&-)", "Bad file descriptor"},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run =
        run_suite({.plan = quiet_hook(), .junit = true, .start_through = shell(row.setup)});
    CHECK_EQ(run.status.describe(), exited(1), "status for '{}'; {}", row.setup, describe(run));
    CHECK_EQ(run.err,
             fmt::format("{}{}{}); the run stops\n", kiv_under_test_lines(run), kOutputFailed,
                         row.reason),
             "stderr for '{}'", row.setup);
    CHECK_EQ(run.invocations.size(), std::size_t{0}, "no case ran for '{}'", row.setup);
    check_junit_complete(run);
    CHECK_MSG(run.junit.find("running") == std::string::npos, "no report text in JUnit: {}",
              run.junit);
    CHECK_MSG(run.leftovers.empty(), "TMPDIR still holds {}", fmt::join(run.leftovers, ", "));

    // A listing that cannot be written fails the same way.
    const SuiteOutcome listing = run_suite({.arguments = {"--list"},
                                            .format = ReportFormat::pretty,
                                            .start_through = shell(row.setup)});
    CHECK_EQ(listing.status.describe(), exited(1), "--list status for '{}'; {}", row.setup,
             describe(listing));
    CHECK_EQ(listing.err,
             fmt::format("error: writing the list to standard output failed ({})\n", row.reason),
             "--list stderr for '{}'", row.setup);
  }
}

// ---------------------------------------------------------------------------
// Whatever the parent left

// A signal mask the double logged ("blocked" or "ignored"), without the C
// library's own signals 32 and 33: glibc's posix_spawn leaves those ignored
// in every child and refuses to reset them, and glibc sets them up again in
// any program that needs them.
unsigned long long signal_mask(const json& signals, const char* which) {
  constexpr unsigned long long kLibcSignals = 0x180000000ULL;
  return std::stoull(signals.value(which, std::string("ffff")), nullptr, 16) & ~kLibcSignals;
}

UNIT_TEST(the_suite_runs_whatever_signals_and_descriptors_its_parent_left) {
  struct Row {
    std::string_view setup;
    Plan plan;
    std::vector<std::string> arguments;
    bool stderr_open;
    bool starts_daemon;
  };
  // SIGINT ignored, as for a background job, is the parent's choice and kept;
  // kiv still starts with every signal at its default and none blocked. With
  // stderr closed, the note on the daemon (--nocapture prints it live) must
  // not land in the JUnit file.
  const std::vector<Row> rows{
      {R"(trap "" CHLD PIPE INT; exec "$@")", quiet_hook(), {}, true, false},
      {R"(exec "$@" 0<&- 2>&-)", quiet_hook().spawn_escapee(1), {"--nocapture"}, false, true},
  };
  std::vector<std::string_view> not_run;
  for (const Row& row : rows) {
    if (row.starts_daemon && !escapees_followed()) {
      not_run.push_back(row.setup);
      continue;
    }
    std::vector<std::string> arguments{"--exact", "sentinel_equal_no_emit"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const SuiteOutcome run = run_suite({.arguments = arguments,
                                        .plan = row.plan,
                                        .junit = true,
                                        .start_through = shell(row.setup)});
    CHECK_EQ(run.status.describe(), exited(0), "status for '{}'; {}", row.setup, describe(run));
    CHECK_EQ(cases_with(run.report, "ok").size(), std::size_t{1}, "passing for '{}'; {}", row.setup,
             describe(run));
    CHECK_EQ(run.err, row.stderr_open ? kiv_under_test_lines(run) : "", "stderr for '{}'",
             row.setup);
    CHECK_MSG(run.junit.find("note:") == std::string::npos, "JUnit for '{}': {}", row.setup,
              run.junit);
    check_junit_complete(run);
    for (const json& invocation : run.invocations) {
      const json signals = invocation.value("signals", json::object());
      CHECK_EQ(signal_mask(signals, "blocked"), 0U, "kiv's blocked signals for '{}': {}", row.setup,
               signals.dump());
      CHECK_EQ(signal_mask(signals, "ignored"), 0U, "kiv's ignored signals for '{}': {}", row.setup,
               signals.dump());
    }
    check_nothing_outlived(run);
  }
  if (!not_run.empty())
    runner::skip(fmt::format("the other rows passed; not run: '{}': {}", fmt::join(not_run, "', '"),
                             kNotFollowed));
}

UNIT_TEST(an_empty_tmpdir_counts_as_unset) {
  const SuiteOutcome run = run_suite({.arguments = {"--exact", "sentinel_equal_no_emit"},
                                      .plan = quiet_hook(),
                                      .temp_dir = TmpdirSetting::empty});
  CHECK_EQ(run.status.describe(), exited(0), "status; {}", describe(run));
  const std::string home = runner::require(latest_home(run), "kiv ran in a home");
  CHECK_EQ(std::filesystem::path(home).parent_path().string(), "/tmp",
           "the home lies in the default temporary directory");
  check_nothing_outlived(run);
}

// ---------------------------------------------------------------------------
// Stop means stop

UNIT_TEST(a_stop_during_the_output_grace_is_acted_on_at_once) {
  // A process kiv started holds the output for a minute and signals the
  // suite once kiv has exited. Were the grace waited out, the run would
  // take over 60 s; the bound of 30 s leaves the rest of the run (a start
  // under sanitizers on a loaded machine) ample room.
  for (const int signal_number : {SIGINT, SIGTERM}) {
    const std::string name = fmt::format("SIG{}", sigabbrev_np(signal_number));
    const SuiteOutcome run =
        run_suite({.arguments = {"--output-grace", "60", "--exact", "sentinel_equal_no_emit"},
                   .plan = quiet_hook().signal_suite_after_exit(signal_number)});
    CHECK_EQ(run.status.describe(), exited(128 + signal_number), "status after {}; {}", name,
             describe(run));
    CHECK_EQ(run.report.verdicts.at("sentinel_equal_no_emit").event, "interrupted",
             "the case after {}; {}", name, describe(run));
    CHECK_EQ(run.report.verdicts.at("sentinel_equal_no_emit").report, "interrupted by " + name,
             "the case's report");
    CHECK_MSG(run.seconds < 30, "the run took {:.1f} s", run.seconds);
    check_nothing_outlived(run);
  }
}

// ---------------------------------------------------------------------------
// The process limit

UNIT_TEST(a_process_limit_that_leaves_no_room_for_kiv_is_named_once) {
  // The main thread, the interrupt watcher and two workers fill four slots.
  const Confinement four_processes{.processes = 4};
  if (const auto why = confinement_unavailable(four_processes))
    runner::skip(*why);
  // LeakSanitizer needs a task of its own at exit, which the limit denies.
  const std::vector<std::pair<std::string, std::string>> no_leak_check{
      {"ASAN_OPTIONS", "detect_leaks=0"}};
  const SuiteOutcome run = run_suite({.arguments = {"--test-threads", "2"},
                                      .kiv = KivBinary::real_kiv,
                                      .environment = no_leak_check,
                                      .confinement = four_processes});
  // A task that ends frees a slot: a worker with no case left. A kiv
  // started then passes its case.
  const auto failed = cases_with(run.report, "failed");
  if (failed.empty() && cases_with(run.report, "ok").size() == case_names().size())
    runner::skip("the process limit was never reached: a worker ended before any kiv ran");
  CHECK_EQ(run.status.describe(), exited(1), "status; {}", describe(run));
  CHECK_EQ(failed.size() + cases_with(run.report, "ok").size(), case_names().size(),
           "every case passed or failed; {}", describe(run));
  std::size_t advised = 0;
  for (const std::string& name : failed) {
    const std::string& report = run.report.verdicts.at(name).report;
    CHECK_MSG(report.find("process limit") != std::string::npos &&
                  report.find("posix_spawn") != std::string::npos,
              "{} report: {}", name, report);
    if (report.find("this run has 2 worker threads: run with --test-threads 1") !=
        std::string::npos)
      ++advised;
  }
  // A case that passed in between lets the next failure give the advice again.
  CHECK_EQ(advised, failed.size() == case_names().size() ? 1 : std::max<std::size_t>(advised, 1),
           "the advice is given once; {}", describe(run));
  CHECK_MSG(run.leftovers.empty(), "TMPDIR still holds {}", fmt::join(run.leftovers, ", "));

  // The remedy it names works under the same limit.
  const SuiteOutcome remedied = run_suite({.arguments = {"--test-threads", "1"},
                                           .kiv = KivBinary::real_kiv,
                                           .environment = no_leak_check,
                                           .confinement = four_processes});
  CHECK_EQ(remedied.status.describe(), exited(0), "with --test-threads 1; {}", describe(remedied));
}

}  // namespace
