// The suite holds up when kiv misbehaves or the run is interrupted, checked
// from outside: the double hangs, floods, prints control bytes, leaves a
// process holding its output, moves out of its process group, reads the
// terminal or signals the suite itself (also from processes gone at once),
// and the suite must stop cleanly, report in bounded size, leave no process
// and no test home behind, and exit as documented.

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <pugixml.hpp>

#include "platform/executable.h"
#include "platform/posix/child_session.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "verdicts/double_plan.h"
#include "verdicts/expectation.h"
#include "verdicts/outcome_checks.h"
#include "verdicts/suite_run.h"

namespace {

using namespace verdicts;
using nlohmann::json;

// Built with sanitizers, whose runtimes need resources the limits take away.
constexpr bool kSanitized = VERDICTS_SANITIZED;

// ---------------------------------------------------------------------------
// Interrupts

// The JUnit report of `run` as a document; fails unless it is one.
pugi::xml_node junit_suite(pugi::xml_document& document, const SuiteOutcome& run) {
  const pugi::xml_parse_result parsed = document.load_string(run.junit.c_str());
  CHECK_MSG(parsed, "the JUnit report must be a whole document: {}\n{}", parsed.description(),
            run.junit.substr(0, 3000));
  const auto suite = document.child("testsuites").child("testsuite");
  CHECK_MSG(suite, "a testsuite element in {}", run.junit.substr(0, 3000));
  return suite;
}

UNIT_TEST(a_stop_signal_stops_the_running_kiv_and_starts_no_further_case) {
  // Every signal that would end the suite, sent from outside kiv's run.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR}) {
    const std::string name = fmt::format("SIG{}", sigabbrev_np(signal_number));
    const SuiteOutcome run = run_suite({.arguments = {"--test-threads", "4"},
                                        .plan = quiet_hook().signal_parent(signal_number).sleep(60),
                                        .junit = true});
    CHECK_EQ(run.status.describe(), exited(128 + signal_number), "status after {}; {}", name,
             describe(run));
    const auto interrupted = cases_with(run.report, "interrupted");
    CHECK_EQ(interrupted.size(), std::size_t{1}, "interrupted cases after {}; {}", name,
             describe(run));
    CHECK_EQ(run.report.verdicts.at(*interrupted.begin()).report, "interrupted by " + name,
             "the interrupted case's report");
    // Workers that were waiting for the case lock (up to three) never
    // began their cases; no other case finished.
    const auto declined = cases_with(run.report, "not_run");
    CHECK_MSG(declined.size() <= 3, "cases that declined; {}", describe(run));
    CHECK_EQ(run.report.verdicts.size(), 1 + declined.size(), "no other case finished; {}",
             describe(run));
    const json closing = runner::require(run.report.closing, "the closing event is written");
    CHECK_EQ(closing.value("event", ""), "interrupted", "closing event: {}", closing.dump());
    CHECK_EQ(closing.value("signal", ""), name, "closing event: {}", closing.dump());
    CHECK_EQ(closing.value("interrupted", 0), 1, "closing event: {}", closing.dump());
    CHECK_EQ(closing.value("not_run", std::size_t{0}), case_names().size() - 1, "closing event: {}",
             closing.dump());
    CHECK_EQ(run.processes.size(), std::size_t{1}, "kiv runs after {}", name);
    pugi::xml_document document;
    const auto suite = junit_suite(document, run);
    CHECK_EQ(suite.attribute("errors").as_int(), 1, "JUnit errors after {}", name);
    CHECK_EQ(std::string(suite.child("testcase").child("error").attribute("message").as_string()),
             "interrupted by " + name, "the JUnit error after {}", name);
    check_nothing_left(run);
  }
}

UNIT_TEST(a_signal_from_kivs_own_run_fails_its_case_and_the_run_goes_on) {
  struct Row {
    std::string_view what;
    std::vector<std::string> arguments;
    Plan plan;
    std::string_view sender;  // as the report names it
    int signal_number;
  };
  const std::vector<Row> rows{
      {"kiv itself, in every case",
       {},
       quiet_hook().signal_parent(SIGTERM, Sender::kiv).sleep(60),
       "kiv",
       SIGTERM},
      {"kiv itself, a signal that would end the suite",
       {"--exact", "sentinel_equal_no_emit"},
       quiet_hook().signal_parent(SIGUSR1, Sender::kiv),
       "kiv",
       SIGUSR1},
      // The grace would keep the run waiting a minute for the output the
      // process holds; the known verdict does not wait for it.
      {"a process kiv started, after kiv exited",
       {"--exact", "sentinel_equal_no_emit", "--output-grace", "60"},
       quiet_hook().signal_suite_after_exit(SIGQUIT, Sender::kiv),
       "a process started by kiv",
       SIGQUIT},
  };
  for (const Row& row : rows) {
    const std::string name = fmt::format("SIG{}", sigabbrev_np(row.signal_number));
    const SuiteOutcome run =
        run_suite({.arguments = row.arguments, .plan = row.plan, .junit = true});
    CHECK_EQ(run.status.describe(), exited(1), "[{}] status; {}", row.what, describe(run));
    const std::size_t cases = row.arguments.empty() ? case_names().size() : 1;
    CHECK_EQ(cases_with(run.report, "failed").size(), cases, "[{}] failed cases; {}", row.what,
             describe(run));
    const std::regex message(fmt::format(
        R"(kiv [a-z-]+ subprocess: {} \(pid \d+\) sent {} to the suite)", row.sender, name));
    for (const auto& [case_name, verdict] : run.report.verdicts) {
      const std::string& text = verdict.failure;
      CHECK_MSG(std::regex_match(text, message), "[{}] {}: {}", row.what, case_name, text);
    }
    CHECK_EQ(runner::require(run.report.closing, "the closing event").value("event", ""), "failed",
             "[{}] the run ends as failed, not interrupted", row.what);
    CHECK_MSG(run.err.find("stopping once") == std::string::npos, "[{}] no stop: {}", row.what,
              run.err);
    pugi::xml_document document;
    const auto suite = junit_suite(document, run);
    CHECK_EQ(suite.attribute("failures").as_int(), static_cast<int>(cases), "[{}] JUnit failures",
             row.what);
    CHECK_EQ(suite.attribute("errors").as_int(), 0, "[{}] JUnit errors", row.what);
    check_nothing_left(run);
  }
}

UNIT_TEST(an_interrupted_run_prints_its_report_so_far_and_the_closing_lines) {
  // A kiv that shrugs off SIGTERM is killed after the grace.
  const SuiteOutcome run =
      run_suite({.arguments = {"--test-threads", "1"},
                 .plan = quiet_hook().ignore_signal(SIGTERM).signal_parent(SIGINT).sleep(60),
                 .format = ReportFormat::pretty,
                 .junit = true});
  CHECK_EQ(run.status.describe(), exited(130), "status; {}", describe(run));
  const std::string expected_tail =
      "test block_reason_matches_reference_invariants ... INTERRUPTED\n\nfailures:\n\n"
      "---- block_reason_matches_reference_invariants ----\ninterrupted by SIGINT\n\n"
      "failures:\n    block_reason_matches_reference_invariants\n\n"
      "test result: INTERRUPTED by SIGINT. 0 ignored; 0 filtered out; finished in ";
  CHECK_MSG(
      run.out.starts_with(fmt::format("\nrunning {} tests\n", case_names().size()) + expected_tail),
      "report: {}", describe(run));
  CHECK_MSG(run.out.ends_with(fmt::format("s\n0 passed, 0 failed, 0 skipped, 1 interrupted, {} "
                                          "not run\n",
                                          case_names().size() - 1)),
            "closing line: {}", describe(run));
  CHECK_MSG(
      run.err.find("SIGINT: stopping once the running cases have cleaned up") != std::string::npos,
      "stderr says the run is stopping: {}", run.err);
  CHECK_MSG(run.junit.find(R"(<error message="interrupted by SIGINT" type="interrupted">)") !=
                std::string::npos,
            "JUnit report: {}", run.junit);
  CHECK_MSG(run.junit.find(R"(tests="1" failures="0" errors="1")") != std::string::npos,
            "JUnit counts: {}", run.junit);
  check_nothing_left(run);
}

UNIT_TEST(a_second_stop_signal_ends_the_run_at_once) {
  // The first SIGINT asks kiv to stop, which it ignores; the second must
  // not wait for the grace after which kiv would be killed anyway. The
  // second is sent only once the suite's SIGTERM shows it has taken the
  // first: two signals pending at once would be one.
  const SuiteOutcome run = run_suite({.plan = quiet_hook().interrupt_twice()});
  CHECK_EQ(run.status.describe(), exited(130), "status; {}", describe(run));
  CHECK_MSG(run.err.find("error: SIGINT again: stopped at once; the report is incomplete") !=
                std::string::npos,
            "stderr: {}", run.err);
  CHECK_MSG(!run.report.closing, "a run stopped at once has no closing event; {}", describe(run));
  check_nothing_left(run);
}

// How many rounds each short-lived sender gets: before its sender could be
// told from a user's kill, nearly every such run stopped within some fifty
// rounds. Fewer where sanitizers slow each round down some threefold;
// bench/signal_soak.sh runs many more.
constexpr int kSenderRounds = kSanitized ? 150 : 500;

// The JSON events of the cases that failed, in the order they came.
std::vector<json> failed_events(const std::string& report) {
  std::vector<json> found;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("type", "") == "test" &&
        event.value("event", "") == "failed")
      found.push_back(event);
  }
  return found;
}

UNIT_TEST(signals_from_short_lived_processes_of_kivs_run_never_stop_the_run) {
  // Each round, a process of kiv's run signals the suite and is gone at
  // once, often before the suite can look at it: reaped by kiv, or, an
  // orphan, by the suite. Each round's case fails naming the signal; no
  // round stops the run.
  struct Row {
    std::string_view what;
    KivBinary kiv;
    Plan plan;
    std::string script;
    int signal_number;
  };
  const std::vector<Row> rows{
      {"a child that kiv reaps at once", KivBinary::double_program,
       quiet_hook().signal_parent(SIGUSR1, Sender::helper), "", SIGUSR1},
      {"an orphan of kiv's run", KivBinary::double_program,
       quiet_hook().signal_parent(SIGTERM, Sender::orphan), "", SIGTERM},
      {"a subshell's kill", KivBinary::script, Plan(), "#!/bin/sh\n( kill -TERM $PPID )\n",
       SIGTERM},
      {"/bin/kill", KivBinary::script, Plan(), "#!/bin/sh\n/bin/kill -USR1 $PPID\n", SIGUSR1},
  };
  std::vector<std::string_view> not_run;
  for (const Row& row : rows) {
    if (row.what == "/bin/kill" && !std::filesystem::exists("/bin/kill")) {
      not_run.push_back(row.what);
      continue;
    }
    const std::string name = fmt::format("SIG{}", sigabbrev_np(row.signal_number));
    const SuiteOutcome run = run_suite({.arguments = {"--repeat", std::to_string(kSenderRounds),
                                                      "--exact", "sentinel_equal_no_emit"},
                                        .plan = row.plan,
                                        .kiv = row.kiv,
                                        .script = row.script});
    CHECK_EQ(run.status.describe(), exited(1), "[{}] status; {}", row.what, describe(run));
    CHECK_MSG(run.err.find("stopping once") == std::string::npos, "[{}] no stop: {}", row.what,
              run.err);
    const json closing = runner::require(run.report.closing, "the closing event");
    CHECK_EQ(closing.value("event", ""), "failed", "[{}] closing event: {}", row.what,
             closing.dump());
    CHECK_EQ(closing.value("failed", 0), kSenderRounds, "[{}] every round failed: {}", row.what,
             closing.dump());
    // The first three failures are reported in full: each names the signal.
    const std::regex message(fmt::format(
        R"re(kiv hook-idle subprocess: (a process started by kiv|a process gone before the )re"
        R"re(suite could look at it) \(pid \d+\) sent {} to the suite( while kiv ran; taken )re"
        R"re(for one kiv started)?(\n  at [^\n]*)?)re",
        name));
    const std::vector<json> failed = failed_events(run.out);
    CHECK_EQ(failed.size(), static_cast<std::size_t>(kSenderRounds), "[{}] failed events",
             row.what);
    for (std::size_t round = 0; round < 3; ++round) {
      const std::string report = failed[round].value("stdout", "");
      CHECK_MSG(std::regex_match(report, message), "[{}] round {}: {}", row.what, round + 1,
                report);
    }
    if (row.kiv == KivBinary::double_program)
      check_no_process_left(run);
    CHECK_MSG(run.leftovers.empty(), "[{}] TMPDIR still holds {}", row.what,
              fmt::join(run.leftovers, ", "));
  }
  if (!not_run.empty())
    runner::skip(fmt::format("the other rows passed; not run: {}: /bin/kill is not installed",
                             fmt::join(not_run, ", ")));
}

// ---------------------------------------------------------------------------
// A kiv that hangs or leaves processes behind

// Runs case `name` with `plan` and --timeout, from `seconds` on, until the
// double has marked `ready` before the timeout. The timeout counts from
// kiv's start, but a double can ignore SIGTERM only once its main runs (on a
// loaded machine, with a sanitizer runtime to start first, a good part of a
// second): a run stopped before the mark shows nothing about what follows,
// and runs again with twice the timeout. Returns the run and its timeout.
std::pair<SuiteOutcome, double> run_with_timeout_once_ready(std::string_view name, const Plan& plan,
                                                            double seconds, ReportFormat format) {
  for (;; seconds *= 2) {
    SuiteOutcome run = run_suite(
        {.arguments = {"--timeout", fmt::format("{:g}", seconds), "--exact", std::string(name)},
         .plan = plan,
         .format = format,
         .junit = true});
    if (!run.marks.empty() || seconds >= 16)
      return {std::move(run), seconds};
  }
}

UNIT_TEST(timeout_stops_a_kiv_that_runs_past_it_and_the_notes_say_so) {
  constexpr std::string_view kStopped =
      "note: kiv hook-idle subprocess ran past the --timeout of {:g} s and was stopped: SIGTERM "
      "to its process group";
  struct Row {
    std::string_view name;
    Plan plan;
    std::string report;  // {:g}: the timeout
  };
  const std::vector<Row> rows{
      {"first_install_silent_writes_sentinel", quiet_hook().mark("started").sleep(60),
       fmt::format("{}\nexit non-zero: signal: 15 (SIGTERM) stderr= stdout=", kStopped)},
      {"sentinel_equal_no_emit", quiet_hook().ignore_signal(SIGTERM).mark("ignoring").sleep(60),
       fmt::format("{}, then SIGKILL 2 s later\nassertion failed: output.status.success()",
                   kStopped)},
  };
  for (const Row& row : rows) {
    for (const ReportFormat format : {ReportFormat::json, ReportFormat::pretty}) {
      const auto [run, timeout] = run_with_timeout_once_ready(row.name, row.plan, 0.5, format);
      CHECK_EQ(run.marks.size(), std::size_t{1}, "the double got ready within {} s; {}", timeout,
               describe(run));
      const std::string expected = fmt::format(fmt::runtime(row.report), timeout);
      CHECK_EQ(run.status.describe(), exited(1), "status of {}; {}", row.name, describe(run));
      if (format == ReportFormat::json) {
        CHECK_EQ(run.report.verdicts.at(std::string(row.name)).failure, expected, "report of {}",
                 row.name);
      } else {
        CHECK_MSG(run.out.find(expected) != std::string::npos, "pretty report of {}: {}", row.name,
                  describe(run));
      }
      CHECK_MSG(run.junit.find(expected.substr(0, expected.find('\n'))) != std::string::npos,
                "JUnit report of {}: {}", row.name, run.junit);
      check_nothing_left(run);
    }
  }
}

UNIT_TEST(a_time_limit_and_a_stop_reach_a_kiv_that_moves_to_another_group) {
  // kiv holds off SIGTERM and joins the group of a helper it started, which
  // stays as long as kiv. Leading a session of its own, it cannot, and the
  // helper is reached as a process of kiv's run outside its group, where
  // the run's tree can be walked; where kiv leaves, its own group is found
  // empty and kiv itself is signalled.
  const bool own_session = platform::child_session() == platform::ChildSession::own;
  const std::string moved =
      own_session ? "could not leave its process group (EPERM)" : "left its process group";
  std::string reached = own_session ? "SIGTERM to its process group"
                                    : "SIGTERM to kiv itself, which had left its process group "
                                      "(no process was left in the group: ESRCH)";
  if (escapees_followed())
    reached += " and to 1 process of its run outside the group";
  const Plan plan = quiet_hook().ignore_signal(SIGTERM).leave_group();

  const auto [run, timeout] = run_with_timeout_once_ready(
      "sentinel_equal_no_emit", Plan(plan).sleep(60), 0.5, ReportFormat::json);
  CHECK_EQ(run.marks, std::vector<std::string>{moved}, "where kiv went; {}", describe(run));
  CHECK_EQ(run.report.verdicts.at("sentinel_equal_no_emit").failure,
           fmt::format("note: kiv hook-idle subprocess ran past the --timeout of {:g} s and was "
                       "stopped: {}, then SIGKILL 2 s later\nassertion failed: "
                       "output.status.success()",
                       timeout, reached),
           "the report");
  CHECK_EQ(run.processes.size(), std::size_t{2}, "kiv and its helper; {}", describe(run));
  check_nothing_left(run);

  // A stop from outside reaches it the same way: the run is not kept
  // waiting for kiv's minute of sleep, which would log its end.
  const SuiteOutcome stopped = run_suite({.arguments = {"--exact", "sentinel_equal_no_emit"},
                                          .plan = Plan(plan).signal_parent(SIGTERM).sleep(60)});
  CHECK_EQ(stopped.status.describe(), exited(128 + SIGTERM), "status; {}", describe(stopped));
  CHECK_EQ(stopped.report.verdicts.at("sentinel_equal_no_emit").event, "interrupted",
           "the case; {}", describe(stopped));
  CHECK_EQ(stopped.marks, std::vector<std::string>{moved}, "where kiv went");
  CHECK_MSG(stopped.invocations.empty(), "kiv was waited out, not stopped: {}", describe(stopped));
  check_nothing_left(stopped);
}

// Starts the suite under a terminal of its own (script(1), found at
// `script`), as the leader of the terminal's foreground process group, so
// that a process of another group of its session that reads the terminal is
// stopped by SIGTTIN. The terminal's input is the FIFO tty.in of the scratch
// directory, held open, so that a plan can type into it; the suite's output
// goes to files that are then read back as its own.
std::vector<std::string> under_a_terminal(const std::filesystem::path& script) {
  return {"/bin/bash", "-c",
          fmt::format(R"sh(dir=${{KIV_DOUBLE_PLAN%/*}}
mkfifo "$dir/tty.in" && exec 3<>"$dir/tty.in" || exit 125
SHELL=/bin/bash {} -qfec "$(printf '%q ' "$@") >$(printf %q "$dir/tty.out") 2>$(printf %q "$dir/tty.err")" /dev/null <"$dir/tty.in" >/dev/null
status=$?
cat "$dir/tty.out"
cat "$dir/tty.err" >&2
exit "$status")sh",
                      script.string()),
          "start-suite"};
}

UNIT_TEST(a_kiv_run_under_a_terminal_is_never_stopped_by_it) {
  const auto script = platform::find_program("script");
  if (!script)
    runner::skip("script (util-linux) is not installed: no terminal to run the suite under");
  // kiv in a session of its own has no terminal: its read fails, and the
  // case passes. Where it shares the suite's session, the read stops it;
  // the suite sees it stopped and ends it as a time limit would.
  const bool own_session = platform::child_session() == platform::ChildSession::own;
  const SuiteOutcome run =
      run_suite({.arguments = {"--exact", "sentinel_equal_no_emit"},
                 .kiv = KivBinary::script,
                 .script = "#!/bin/sh\n{ read line </dev/tty; } 2>/dev/null\nexit 0\n",
                 .start_through = under_a_terminal(*script)});
  CHECK_EQ(run.status.describe(), exited(own_session ? 0 : 1), "status; {}", describe(run));
  const CaseVerdict& verdict = run.report.verdicts.at("sentinel_equal_no_emit");
  if (own_session) {
    CHECK_EQ(verdict.event, "ok", "the case; {}", describe(run));
    CHECK_EQ(verdict.notes, "", "no note: nothing had to be stopped");
  } else {
    CHECK_EQ(verdict.failure,
             "note: kiv hook-idle subprocess was stopped by SIGTTIN (it read the terminal); it "
             "was continued and ended as past a time limit: SIGTERM to its process group\n"
             "assertion failed: output.status.success()",
             "the report");
  }
  CHECK_MSG(run.leftovers.empty(), "TMPDIR still holds {}", fmt::join(run.leftovers, ", "));

  // A Ctrl-C typed at that terminal still stops the run: kiv types it.
  const SuiteOutcome typed =
      run_suite({.arguments = {"--exact", "sentinel_equal_no_emit"},
                 .plan = quiet_hook().write_file("../tty.in", "\x03").sleep(60),
                 .start_through = under_a_terminal(*script)});
  CHECK_EQ(typed.status.describe(), exited(128 + SIGINT), "status; {}", describe(typed));
  CHECK_EQ(typed.report.verdicts.at("sentinel_equal_no_emit").report, "interrupted by SIGINT",
           "the case; {}", describe(typed));
  check_nothing_left(typed);
}

UNIT_TEST(a_process_kiv_leaves_holding_its_output_is_stopped_after_the_grace) {
  constexpr std::string_view kHeld =
      "note: kiv hook-idle subprocess: a process started by kiv kept its output open after kiv "
      "exited; reading stopped 0.3 s later (--output-grace) and the process was killed\n";
  struct Row {
    std::string_view name;
    Expectation expected;
  };
  // The holder would sleep a minute: were it waited for, it would still be
  // running when the suite ends, and the note would be missing.
  const std::vector<Row> rows{
      {"sentinel_equal_no_emit", passes()},
      {"first_install_silent_writes_sentinel",
       fails("sentinel must be created; perch dir exists? stderr= stdout=")},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_case(row.name, quiet_hook().spawn_holder(60));
    const auto why = mismatch(run, row.name, row.expected);
    if (row.expected.passes) {
      CHECK_MSG(!why, "{}: {}", row.name, *why);
    } else {
      // The note comes first, then the case's own unchanged message.
      const CaseVerdict& verdict = run.report.verdicts.at(std::string(row.name));
      CHECK_MSG(verdict.failure.starts_with(kHeld), "{} report: {}", row.name, verdict.report);
      CHECK_EQ(verdict.failure.substr(kHeld.size()), row.expected.failure, "{} message", row.name);
    }
    CHECK_EQ(run.processes.size(), std::size_t{2}, "kiv and its holder; {}", describe(run));
    check_nothing_left(run);
  }
}

// ---------------------------------------------------------------------------
// Floods and control bytes

UNIT_TEST(a_flood_is_judged_whole_and_reported_in_bounded_size) {
  constexpr std::size_t kMib = 1 << 20;
  // 1 MiB shows as 32736 bytes at each end around the count of the rest.
  const std::string out_shown =
      std::string(32736, 'o') + "[\u2026 983104 bytes elided \u2026]" + std::string(32736, 'o');
  const std::string err_shown =
      std::string(32736, 'e') + "[\u2026 983104 bytes elided \u2026]" + std::string(32736, 'e');
  const Plan flood = quiet_hook().print(Stream::out, "o", kMib).print(Stream::err, "e", kMib);
  const std::string message =
      "first-install must produce empty stdout (hotfix-260517-6om); got stdout: " + out_shown +
      " stderr: " + err_shown;
  for (const ReportFormat format :
       {ReportFormat::json, ReportFormat::pretty, ReportFormat::terse}) {
    const SuiteOutcome run =
        run_suite({.arguments = {"--exact", "first_install_silent_writes_sentinel"},
                   .plan = flood,
                   .format = format,
                   .junit = true});
    CHECK_EQ(run.status.describe(), exited(1), "status; {}", run.err);
    CHECK_MSG(run.out.size() <= 256 * 1024, "report of {} bytes", run.out.size());
    CHECK_MSG(run.junit.size() <= 256 * 1024, "JUnit report of {} bytes", run.junit.size());
    CHECK_EQ(occurrences(run.junit, "983104 bytes elided"), std::size_t{2},
             "both values elided in the JUnit failure's text");
    if (format == ReportFormat::json) {
      CHECK_EQ(run.report.verdicts.at("first_install_silent_writes_sentinel").failure, message,
               "the elided message");
    } else {
      CHECK_MSG(run.out.find(message) != std::string::npos, "report: {}", run.out.substr(0, 2000));
    }
  }
}

UNIT_TEST(control_bytes_from_kiv_reach_the_terminal_escaped) {
  // Clear screen, a window title, BEL, CR, NUL, DEL and the C1 CSI.
  using namespace std::string_view_literals;
  const std::string_view hostile = "\x1b[2J\x1b]0;pwned\x07\r\0\x7f\xc2\x9b"sv;
  const std::string shown = "\\u{1b}[2J\\u{1b}]0;pwned\\u{7}\\u{d}\\u{0}\\u{7f}\\u{9b}";
  for (const ReportFormat format : {ReportFormat::pretty, ReportFormat::terse}) {
    const SuiteOutcome run = run_suite({.arguments = {"--exact", "sentinel_equal_no_emit"},
                                        .plan = Plan().print(Stream::out, hostile).read_stdin(),
                                        .format = format});
    CHECK_EQ(run.status.describe(), exited(1), "status; {}", run.err);
    CHECK_MSG(run.out.find("match must produce no stdout (hotfix-260517-6om); got: " + shown) !=
                  std::string::npos,
              "escaped in the report: {}", runner::quoted(run.out));
    for (std::size_t at = 0; at < run.out.size(); ++at) {
      const auto byte = static_cast<unsigned char>(run.out[at]);
      const bool c1 = byte == 0xC2 && at + 1 < run.out.size() &&
                      (static_cast<unsigned char>(run.out[at + 1]) & 0xE0) == 0x80;
      CHECK_MSG((byte >= 0x20 || byte == '\n' || byte == '\t') && byte != 0x7F && !c1,
                "a raw control byte at {} of the report: {}", at, runner::quoted(run.out));
    }
  }
}

// ---------------------------------------------------------------------------
// Scarce resources

UNIT_TEST(worker_threads_that_cannot_be_created_mean_fewer_workers) {
  // Main thread, interrupt watcher and three workers fill five slots; one
  // worker is let go so that kiv can be started.
  const Confinement five_processes{.processes = 5};
  if (const auto why = confinement_unavailable(five_processes))
    runner::skip(*why);
  // LeakSanitizer needs a task of its own at exit, which the limit denies.
  const SuiteOutcome run = run_suite({.arguments = {"--test-threads", "8"},
                                      .kiv = KivBinary::real_kiv,
                                      .environment = {{"ASAN_OPTIONS", "detect_leaks=0"}},
                                      .confinement = five_processes});
  CHECK_EQ(run.status.describe(), exited(0), "status; {}", describe(run));
  CHECK_EQ(run.report.verdicts.size(), case_names().size(), "cases finished; {}", describe(run));
  CHECK_EQ(run.err,
           kiv_under_test_lines(run) +
               "warning: could start only 3 of 8 worker threads (Resource temporarily "
               "unavailable); running the cases on 2 of them\n",
           "said once on stderr");
  CHECK_MSG(run.report.closing, "the closing event is written; {}", describe(run));
  CHECK_MSG(run.leftovers.empty(), "TMPDIR still holds {}", fmt::join(run.leftovers, ", "));
}

UNIT_TEST(a_test_home_that_cannot_be_removed_is_named_in_its_cases_report) {
  // Five descriptors leave too few to start kiv, to write fixtures or to
  // walk a home in order to remove it.
  if (kSanitized)
    runner::skip("the sanitizer runtimes need descriptors of their own to check the program");
  const SuiteOutcome run = run_suite({.plan = quiet_hook(), .confinement = {.open_files = 5}});
  CHECK_EQ(run.status.describe(), exited(1), "status; {}", describe(run));
  CHECK_MSG(run.report.closing, "the closing event is written; {}", describe(run));
  CHECK_EQ(run.report.verdicts.size(), case_names().size(), "cases finished; {}", describe(run));
  if (run.leftovers.empty())
    runner::skip("five descriptors no longer leave a home behind here: nothing to name");
  for (const std::string& home : run.leftovers) {
    CHECK_MSG(run.out.find(fmt::format("test home {} is left behind: ",
                                       (run.temp_dir / home).string())) != std::string::npos,
              "{} is not named in a case's report: {}", home, describe(run));
  }
}

// ---------------------------------------------------------------------------
// Up-front checks

UNIT_TEST(an_empty_kiv_bin_counts_as_unset) {
  const SuiteOutcome run = run_suite({.plan = quiet_hook(), .kiv = KivBinary::empty});
  CHECK_EQ(run.status.describe(), exited(0), "the kiv beside the suite passes; {}", describe(run));
  CHECK_EQ(cases_with(run.report, "ok").size(), case_names().size(), "passing cases; {}",
           describe(run));
  CHECK_EQ(run.invocations.size(), std::size_t{0}, "the double never ran");
}

UNIT_TEST(a_selection_that_matches_nothing_is_said_and_can_fail) {
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string err;
    bool names_kiv = false;  // a case runs: stderr begins with the kiv under test
  };
  const std::string what = "no case matched the selection (filters sentinel_equal; --exact)\n";
  const std::string meant = "did you mean sentinel_equal_no_emit?\n";
  const std::vector<Row> rows{
      {{"--exact", "sentinel_equal"}, 4, "error: " + what + meant},
      {{"--exact", "sentinel_equal", "--no-tests=pass"}, 0, "warning: " + what},
      {{"--exact", "sentinel_equal", "--no-tests=warn"}, 0, "warning: " + what},
      {{"--exact", "sentinel_equal", "--no-tests=fail"}, 4, "error: " + what + meant},
      {{"--list", "--exact", "sentinel_equal", "--no-tests", "fail"}, 4, "error: " + what + meant},
      {{"--list", "--exact", "sentinel_equal"}, 4, "error: " + what + meant},
      {{"--exact", "sentinel_equal_no_emit"}, 0, "", true},
      {{"--exact", "version_remind_rollback_roundtrip"},
       4,
       "error: no case matched the selection (filters version_remind_rollback_roundtrip; --exact)\n"
       "did you mean version_remind_rollback_round_trip?\n"},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_suite({.arguments = row.arguments, .plan = quiet_hook()});
    const std::string arguments = fmt::format("{}", fmt::join(row.arguments, " "));
    CHECK_EQ(run.status.describe(), exited(row.status), "status for '{}'", arguments);
    CHECK_EQ(run.err, (row.names_kiv ? kiv_under_test_lines(run) : "") + row.err, "stderr for '{}'",
             arguments);
  }
}

UNIT_TEST(bad_option_values_get_short_readable_errors) {
  struct Row {
    std::vector<std::string> arguments;
    std::string first_line;
  };
  const std::vector<Row> rows{
      {{"--test-threads", "0"}, "--test-threads: expected a whole number from 1 to 4096, got '0'"},
      {{"--test-threads", "many"},
       "--test-threads: expected a whole number from 1 to 4096, got 'many'"},
      {{"--timeout", "0"},
       "--timeout: expected a number of seconds above 0 (e.g. 30 or 0.5), got '0'"},
      {{"--output-grace", "-1"},
       "--output-grace: expected a number of seconds from 0 to 3600, got '-1'"},
      {{"--no-tests", "maybe"}, "--no-tests: maybe not in {fail,pass,warn}"},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_suite({.arguments = row.arguments, .plan = quiet_hook()});
    const std::string arguments = fmt::format("{}", fmt::join(row.arguments, " "));
    CHECK_EQ(run.status.describe(), exited(2), "status for '{}'", arguments);
    CHECK_EQ(run.err.substr(0, run.err.find('\n')), "version_changelog: " + row.first_line,
             "complaint for '{}'", arguments);
    CHECK_MSG(run.err.size() < 400, "a short complaint for '{}': {}", arguments, run.err);
    CHECK_EQ(run.invocations.size(), std::size_t{0}, "nothing ran for '{}'", arguments);
  }
}

}  // namespace
