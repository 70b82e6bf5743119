// The runner judged from outside: a sample program with known passing,
// failing and ignored cases runs as a child, and its exit status, output and
// marker files show what the runner did.
//
// This file owns the runner's promises to any program built on it: its
// command line, selection, formats, exit statuses and the features around
// the cases (--fail-fast, --repeat, --shuffle, colour, JUnit, notes, the
// rerun hint). verdicts/runner_promises_test.cpp owns what the suite program
// promises on top of it, with its own cases, their frame and the kiv they
// judge; where both look at selection or exit statuses, this file checks
// the runner's rules and that one the suite's use of them.

#include "runner/runner.h"

#include <fmt/ranges.h>
#include <pugixml.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/subprocess.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "runner/testdata/report_text.h"
#include "testkit/scratch_dir.h"

namespace {

using runner_testdata::contains;
using runner_testdata::lines_of;

using Names = std::set<std::string>;

// SAMPLE_CASES_BIN must be a string literal supplied by the build. The rerun hint test expects
// this exact text as the program name, so the path must need no shell quoting.
constexpr const char* kSample = SAMPLE_CASES_BIN;

// Together with kFailing and delta_ignored these are the seven cases the sample registers. A case
// added there also changes the literal counts below, such as a test_count of 7 or "3 passed, 3
// failed".
const Names kPassing = {"alpha_passes", "alpha_passes_again", "gamma_passes"};
// Each name fails in its own way, and the tests rely on it: beta by comparing two values, epsilon
// by an error thrown outside any check, zeta by a truth check after writing invalid bytes and a
// control character.
const Names kFailing = {"beta_fails", "epsilon_throws", "zeta_fails_after_odd_output"};
// The union of kPassing and kFailing. delta_ignored is left out because a plain run reports it
// without running it.
const Names kEveryCaseThatRuns = {"alpha_passes", "alpha_passes_again",
                                  "beta_fails",   "epsilon_throws",
                                  "gamma_passes", "zeta_fails_after_odd_output"};

// One run of the sample program and what it left.
struct SampleRun {
  // Empty when the child did not end by exiting. run_sample checks for that, so the tests compare
  // it directly with an expected status.
  std::optional<int> exit_code;
  std::string out;
  std::string err;
  // Taken from the file system, not from the report, so a test can tell what really ran from what
  // the runner said about it.
  Names ran;  ///< the cases that left their marker
};

// Runs the sample once with a marker directory of its own, so that calls cannot see each other's
// markers. The file names found there afterwards become `ran`, which therefore assumes that a case
// names its marker after itself.
SampleRun run_sample(std::vector<std::string> arguments) {
  // The directory has to outlive both the child and the scan below; `markers` only refers into it.
  const auto scratch = testkit::scratch_dir();
  const auto& markers = scratch.path();
  const auto result = platform::run_child({.program = kSample,
                                           .arguments = std::move(arguments),
                                           .environment = {"SAMPLE_MARKER_DIR=" + markers.string()},
                                           .input = std::nullopt});
  SampleRun run{.exit_code = result.status.code(), .out = result.out, .err = result.err, .ran = {}};
  // Checked here once for all tests, so that a crash of the sample is reported as such and not as
  // a wrong exit status.
  CHECK_MSG(run.exit_code, "the sample program ended by {}", result.status.describe());
  // Directory order is unspecified and threads finish in any order; collecting into a set makes
  // the result comparable. A case repeated under --repeat still shows up as one name.
  for (const auto& entry : std::filesystem::directory_iterator(markers)) {
    run.ran.insert(entry.path().filename().string());
  }
  return run;
}

// A listing drops only the cases the filters exclude, so delta_ignored is listed although a plain
// run would not run it.
UNIT_TEST(runner_list_prints_selected_names_and_runs_nothing) {
  struct Row {
    std::vector<std::string> arguments;
    std::vector<std::string> listed;
    // Zero unless a row says otherwise: only the empty listing under the default --no-tests=fail
    // ends with 4.
    int exit_code = 0;
  };
  // Every sample name holds an underscore, so `--skip _` empties the selection. The last two rows
  // then differ only in --no-tests, which turns status 4 into 0 while the listing stays the same.
  const std::vector<Row> rows = {
      {{"--list"},
       {"alpha_passes", "alpha_passes_again", "beta_fails", "delta_ignored", "epsilon_throws",
        "gamma_passes", "zeta_fails_after_odd_output"}},
      {{"--list", "alpha"}, {"alpha_passes", "alpha_passes_again"}},
      {{"--list", "--exact", "alpha_passes"}, {"alpha_passes"}},
      {{"--list", "--skip", "_"}, {}, 4},
      {{"--list", "--skip", "_", "--no-tests=pass"}, {}},
  };
  for (const auto& row : rows) {
    const auto run = run_sample(row.arguments);
    const std::string command = fmt::format("{}", fmt::join(row.arguments, " "));
    CHECK_EQ(run.exit_code, std::optional<int>(row.exit_code), "exit code of {}", command);
    CHECK_EQ(run.ran, Names{}, "no case runs under {}", command);
    std::string expected;
    for (const auto& name : row.listed) expected += name + ": test\n";
    // The count follows a blank line and takes the singular for one. The filter alpha gives two
    // name lines and "\n2 tests\n"; an empty listing is just "\n0 tests\n".
    expected +=
        fmt::format("\n{} {}\n", row.listed.size(), row.listed.size() == 1 ? "test" : "tests");
    CHECK_EQ(run.out, expected, "listing of {}", command);
  }
}

UNIT_TEST(runner_a_failing_case_does_not_stop_the_others) {
  // One thread shows that the cases after beta_fails in run order are still reached; four show
  // that the result lines stay whole when cases end side by side.
  for (const std::string threads : {"1", "4"}) {
    const auto run = run_sample({"--test-threads", threads});
    CHECK_EQ(run.exit_code, std::optional<int>(1), "exit code with {} threads", threads);
    CHECK_EQ(run.ran, kEveryCaseThatRuns, "cases that ran with {} threads", threads);
    for (const auto& name : kPassing) {
      CHECK_MSG(contains(run.out, "test " + name + " ... ok\n"), "{} passed:\n{}", name, run.out);
    }
    for (const auto& name : kFailing) {
      CHECK_MSG(contains(run.out, "test " + name + " ... FAILED\n"), "{} failed:\n{}", name,
                run.out);
    }
    CHECK_MSG(contains(run.out, "test delta_ignored ... ignored\n"), "ignored:\n{}", run.out);
    // Only the start of the closing line is compared, since this test is about the passed and
    // failed counts.
    CHECK_MSG(lines_of(run.out).back().starts_with("3 passed, 3 failed"),
              "closing line with {} threads:\n{}", threads, run.out);
  }
}

UNIT_TEST(runner_shows_captured_output_and_reports_of_failed_cases_only) {
  const auto run = run_sample({"--test-threads", "2"});
  // One contiguous text pins the order: captured output, message, left value, right value, place.
  // It stops after "at " because the file and line that follow move whenever the sample is edited.
  CHECK_MSG(contains(run.out,
                     "---- beta_fails ----\nbeta captured note\nvalues differ in beta\n"
                     "  left: \"left\"\n right: \"right\"\n  at "),
            "beta's captured output, then its message and both values:\n{}", run.out);
  CHECK_MSG(
      contains(run.out, "---- epsilon_throws ----\ncase stopped with an error: plain error\n"),
      "a thrown error fails the case with its text:\n{}", run.out);
  CHECK_MSG(contains(run.out, "assertion failed: 1 + 1 == 3\n  at "),
            "a truth check reports the condition as written:\n{}", run.out);
  // Both streams are searched, since a leak could go to either. The note gamma leaves for the user
  // does appear in the summary, but its wording holds none of these three texts.
  for (const char* note : {"alpha note", "alpha again note", "gamma note"}) {
    CHECK_MSG(!contains(run.out, note) && !contains(run.err, note),
              "output of a passing case ({}) is not shown", note);
  }
}

// Pairs each command line with its status and with the markers left, so that a right status
// reached by running the wrong cases still fails.
UNIT_TEST(runner_exit_status_and_selection_follow_the_command_line) {
  struct Row {
    std::vector<std::string> arguments;
    int exit_code;
    Names ran;
  };
  // Filters match any part of a name and add up: alpha_passes also selects alpha_passes_again, and
  // delta with gamma selects both. --exact asks for the whole name, so `--exact alpha` selects
  // nothing and ends with 4. The rows with status 2 are refused while parsing, before any case
  // could leave a marker.
  const std::vector<Row> rows = {
      {{"gamma"}, 0, {"gamma_passes"}},
      {{"beta"}, 1, {"beta_fails"}},
      {{"alpha_passes"}, 0, {"alpha_passes", "alpha_passes_again"}},
      {{"--exact", "alpha_passes"}, 0, {"alpha_passes"}},
      {{"--exact", "alpha"}, 4, {}},
      {{"--exact", "alpha", "--no-tests=pass"}, 0, {}},
      {{"--skip", "beta", "--skip", "epsilon", "--skip", "zeta"}, 0, kPassing},
      {{"--ignored"}, 0, {"delta_ignored"}},
      {{"--include-ignored", "delta", "gamma"}, 0, {"delta_ignored", "gamma_passes"}},
      {{"no_such_case"}, 4, {}},
      {{"no_such_case", "--no-tests", "warn"}, 0, {}},
      {{"--help"}, 0, {}},
      {{"--bogus"}, 2, {}},
      {{"--test-threads", "0"}, 2, {}},
      {{"--format", "yaml"}, 2, {}},
  };
  for (const auto& row : rows) {
    const auto run = run_sample(row.arguments);
    const std::string command = fmt::format("{}", fmt::join(row.arguments, " "));
    CHECK_EQ(run.exit_code, std::optional<int>(row.exit_code), "exit code of [{}]: {}{}", command,
             run.out, run.err);
    CHECK_EQ(run.ran, row.ran, "cases that ran under [{}]", command);
  }
}

UNIT_TEST(runner_usage_error_prints_usage_on_stderr_only) {
  const auto run = run_sample({"--no-such-option"});
  CHECK_EQ(run.exit_code, std::optional<int>(2), "exit code");
  CHECK_MSG(contains(run.err, "--no-such-option") && contains(run.err, "Usage:"),
            "the error and the usage on stderr:\n{}", run.err);
  // Standard output is kept for the report, so a tool reading it must not find usage text there.
  CHECK_EQ(run.out, "", "nothing on stdout");
}

UNIT_TEST(runner_json_format_writes_one_event_object_per_line) {
  // With two threads the events of different cases may interleave, so the loop below checks order
  // only within a case and never between cases.
  const auto run = run_sample({"--format", "json", "--test-threads", "2"});
  CHECK_EQ(run.exit_code, std::optional<int>(1), "exit code");
  std::vector<nlohmann::json> events;
  for (const auto& line : lines_of(run.out)) {
    // Asked before parsing, because parse would throw on a bad line and the failure would not show
    // the line itself.
    CHECK_MSG(nlohmann::json::accept(line), "each line is one JSON object: {}",
              runner::quoted(line));
    events.push_back(nlohmann::json::parse(line));
  }
  CHECK_MSG(events.size() >= 2, "at least the suite's two events:\n{}", run.out);
  // dump() writes the members sorted by key, so this text is alphabetical whatever order the
  // runner wrote them in. The count of 7 is the six cases to run plus the ignored one.
  CHECK_EQ(events.front().dump(), R"({"event":"started","test_count":7,"type":"suite"})",
           "first event");

  Names started;
  Names finished;
  // Skips the first and last events, which belong to the suite. Written as i + 1 < size so that
  // nothing is subtracted from an unsigned size.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const auto& event = events[i];
    CHECK_EQ(event["type"].get<std::string>(), "test", "event {}: {}", i, event.dump());
    const auto name = event["name"].get<std::string>();
    const auto kind = event["event"].get<std::string>();
    if (kind == "started") {
      CHECK_MSG(!finished.contains(name), "{} started after it finished", name);
      started.insert(name);
      continue;
    }
    finished.insert(name);
    // A name in neither set is expected to be ignored, so a case missing from the sets above fails
    // here as soon as it runs.
    const std::string expected = kPassing.contains(name)   ? "ok"
                                 : kFailing.contains(name) ? "failed"
                                                           : "ignored";
    CHECK_EQ(kind, expected, "outcome of {}", name);
    if (kind != "ignored") {
      CHECK_MSG(started.contains(name), "{} finished before it started", name);
      CHECK_MSG(event["exec_time"].is_number(), "exec_time of {}: {}", name, event.dump());
    }
    // Comparing the two truth values checks both directions: a failed case must carry stdout, and
    // a passed or ignored one must not.
    CHECK_EQ(event.contains("stdout"), kind == "failed", "stdout only on failure: {}",
             event.dump());
    // A failed check's place comes beside the report; a thrown error has none.
    const bool check_failed = name == "beta_fails" || name == "zeta_fails_after_odd_output";
    CHECK_EQ(event.contains("file") && event.contains("line"), check_failed,
             "file and line only for a failed check: {}", event.dump());
    if (check_failed) {
      const std::string place = fmt::format("\n  at {}:{}", event["file"].get<std::string>(),
                                            event["line"].get<unsigned>());
      CHECK_MSG(event["stdout"].get<std::string>().ends_with(place),
                "the report ends at the place the members name: {}", event.dump());
    }
    if (name == "beta_fails") {
      CHECK_MSG(event["stdout"].get<std::string>().starts_with(
                    "beta captured note\nvalues differ in beta\n  left: \"left\"\n right: "
                    "\"right\"\n  at "),
                "captured output, then the report: {}", event.dump());
    }
    // EF BF BD is U+FFFD in UTF-8, so two replacement characters stand where the sample wrote
    // invalid bytes. The byte 01 is valid UTF-8; JSON carries it escaped, and parsing turns it
    // back into the raw byte compared here.
    if (name == "zeta_fails_after_odd_output") {
      CHECK_MSG(event["stdout"].get<std::string>().starts_with(
                    "odd \xEF\xBF\xBD\xEF\xBF\xBD bytes and \x01 control\nassertion failed"),
                "invalid bytes replaced, control kept: {}", event.dump());
    }
  }
  for (const auto& name : kEveryCaseThatRuns) {
    CHECK_MSG(started.contains(name), "{} has a started event", name);
  }
  CHECK_EQ(finished.size(), std::size_t{7}, "every case finished once");

  const auto& last = events.back();
  CHECK_EQ(last["type"].get<std::string>(), "suite", "last event type: {}", last.dump());
  CHECK_EQ(last["event"].get<std::string>(), "failed", "suite outcome");
  CHECK_EQ(last["passed"].get<int>(), 3, "passed");
  CHECK_EQ(last["failed"].get<int>(), 3, "failed");
  CHECK_EQ(last["ignored"].get<int>(), 1, "ignored");
  CHECK_EQ(last["filtered_out"].get<int>(), 0, "filtered_out");
  CHECK_MSG(last["exec_time"].is_number(), "suite exec_time: {}", last.dump());
}

UNIT_TEST(runner_json_format_reports_an_ignored_case_like_any_other) {
  // Every case has a started event and then one finished event with its time.
  const auto run = run_sample({"--format", "json", "delta"});
  // An ignored case is no failure, and it also keeps the selection from counting as empty, which
  // would end with 4.
  CHECK_EQ(run.exit_code, std::optional<int>(0), "exit code");
  const auto lines = lines_of(run.out);
  CHECK_EQ(lines.size(), std::size_t{4}, "suite started, test started, test ignored, suite ok:\n{}",
           run.out);
  // The raw line is compared here, not a dump, so the member order type, event, name is part of
  // what is checked.
  CHECK_EQ(lines[1], R"({"type":"test","event":"started","name":"delta_ignored"})",
           "the ignored case's started event");
  const auto ignored = nlohmann::json::parse(lines[2]);
  CHECK_EQ(ignored["event"].get<std::string>(), "ignored", "the finished event: {}", lines[2]);
  CHECK_MSG(ignored.contains("exec_time") && ignored["exec_time"].is_number(),
            "the ignored event carries exec_time: {}", lines[2]);
}

UNIT_TEST(runner_nocapture_prints_case_output_as_it_comes) {
  // With --exact, several names select each of those cases. One passes and one fails, so live
  // output is seen for both outcomes.
  const auto run = run_sample({"--nocapture", "--exact", "alpha_passes", "beta_fails"});
  CHECK_EQ(run.exit_code, std::optional<int>(1), "exit code");
  CHECK_MSG(contains(run.err, "alpha note\n") && contains(run.err, "beta captured note\n"),
            "case output goes to stderr at once:\n{}", run.err);
  CHECK_MSG(!contains(run.out, "beta captured note"), "and is not repeated with the failure:\n{}",
            run.out);
}

UNIT_TEST(runner_junit_option_writes_a_report_or_fails_the_run) {
  // Separate from the marker directory that run_sample makes, so the report file is not mistaken
  // for a case that ran.
  const auto reports = testkit::scratch_dir();
  const auto path = reports / "report.xml";
  const auto run = run_sample({"--junit", path.string()});
  CHECK_EQ(run.exit_code, std::optional<int>(1), "exit code");
  pugi::xml_document document;
  const auto parsed = document.load_file(path.c_str());
  CHECK_MSG(parsed, "the report parses: {}", parsed.description());
  const auto suite = document.child("testsuites").child("testsuite");
  CHECK_EQ(std::string_view(suite.attribute("name").value()), "sample_cases", "suite name");
  CHECK_EQ(suite.attribute("tests").as_int(), 7, "tests");
  CHECK_EQ(suite.attribute("failures").as_int(), 3, "failures");
  CHECK_EQ(suite.attribute("skipped").as_int(), 1, "skipped");
  // Found by name, not by position, because cases are reported as they finish. A missing element
  // gives pugixml's null node, whose text is empty, so the check below fails instead of crashing.
  const auto zeta =
      suite.find_child_by_attribute("testcase", "name", "zeta_fails_after_odd_output");
  // XML 1.0 has no way to hold the character U+0001, so the report spells it out as visible text.
  CHECK_MSG(contains(zeta.child("failure").text().get(), "\\u{1} control"),
            "the odd output is in the failure body");
  // The message alone is the attribute; the values and the place are in the body.
  const auto beta =
      suite.find_child_by_attribute("testcase", "name", "beta_fails").child("failure");
  CHECK_EQ(std::string_view(beta.attribute("message").value()), "values differ in beta",
           "the failure's message");
  CHECK_MSG(contains(beta.text().get(),
                     "values differ in beta\n  left: \"left\"\n right: "
                     "\"right\"\n  at "),
            "the body: {}", beta.text().get());

  // An unusable path is a usage error found before any case runs.
  const auto missing = (reports / "missing" / "r.xml").string();
  // The directory "missing" is never created, so opening the report fails. run_selected then
  // returns before it selects cases or starts the suite, which is why stdout stays empty.
  const auto unwritable = run_sample({"--junit", missing, "gamma"});
  CHECK_EQ(unwritable.exit_code, std::optional<int>(2), "an unusable report path");
  CHECK_EQ(unwritable.ran, Names{}, "no case ran");
  CHECK_EQ(unwritable.out, "", "nothing reported");
  CHECK_EQ(unwritable.err,
           "error: cannot write JUnit report: open " + missing + ": No such file or directory\n",
           "stderr names the path and the reason");

  // A report that cannot be written at the end fails a run that passed.
  if (!std::filesystem::is_character_file("/dev/full"))
    runner::skip("no /dev/full here: no device that always reports a full disk");
  // The device opens normally and refuses only the writes. The run therefore starts, gamma passes,
  // and the failure shows up when the report is confirmed at the end, turning the status from 0
  // into 1.
  const auto full = run_sample({"--junit", "/dev/full", "gamma"});
  CHECK_EQ(full.exit_code, std::optional<int>(1), "a report that could not be written");
  CHECK_EQ(full.ran, Names{"gamma_passes"}, "the selected case ran");
  CHECK_MSG(contains(full.err, "error: cannot write JUnit report: write /dev/full"), "stderr:\n{}",
            full.err);
}

// ---------------------------------------------------------------------------
// The features around the cases: stopping early, repeats, a shuffled order,
// colour, a listing for tools, notes of passing cases and the next step.

// The names of the finished (not merely started) cases of a JSON report, in order.
std::vector<std::string> finished_in_order(const std::string& report) {
  // Each entry is the name, a colon and the event, such as "beta_fails:failed". The order means
  // something only for a run on one thread, so the callers that compare orders pass --test-threads
  // 1.
  std::vector<std::string> names;
  for (const auto& line : lines_of(report)) {
    const auto event = nlohmann::json::parse(line);
    if (event.value("type", "") == "test" && event.value("event", "") != "started")
      names.push_back(event.value("name", "") + ":" + event.value("event", ""));
  }
  return names;
}

UNIT_TEST(runner_fail_fast_starts_no_case_after_the_first_failure) {
  // One thread makes the outcome fixed: with more, later cases could already be under way when
  // beta_fails ends.
  const auto run = run_sample({"--fail-fast", "--test-threads", "1"});
  CHECK_EQ(run.exit_code, std::optional<int>(1), "exit code");
  CHECK_EQ(run.ran, (Names{"alpha_passes", "alpha_passes_again", "beta_fails"}),
           "cases that ran: up to the first failure");
  // Three of the six cases were started, so 6 - 3 = 3 are not run; the one skipped is
  // delta_ignored.
  CHECK_EQ(lines_of(run.out).back(), "2 passed, 1 failed, 1 skipped, 3 not run", "closing line");

  const auto json = run_sample({"--fail-fast", "--test-threads", "1", "--format", "json"});
  // delta_ignored comes first because ignored cases are reported before any case is run. The three
  // cases left over have no started event, only the not_run one.
  CHECK_EQ(
      finished_in_order(json.out),
      (std::vector<std::string>{"delta_ignored:ignored", "alpha_passes:ok", "alpha_passes_again:ok",
                                "beta_fails:failed", "epsilon_throws:not_run",
                                "gamma_passes:not_run", "zeta_fails_after_odd_output:not_run"}),
      "every case that was left is reported as not run");
  const auto closing = nlohmann::json::parse(lines_of(json.out).back());
  CHECK_EQ(closing.value("not_run", -1), 3, "the closing event counts them: {}", closing.dump());

  // beta_fails is the last of the two selected cases, so no case is left when it fails and the
  // closing line has no "not run" part.
  const auto last =
      run_sample({"--fail-fast", "--test-threads", "1", "--exact", "alpha_passes", "beta_fails"});
  CHECK_EQ(lines_of(last.out).back(), "1 passed, 1 failed, 0 skipped",
           "a failure of the last case stops nothing");

  const auto passing = run_sample({"--fail-fast", "alpha"});
  CHECK_EQ(passing.exit_code, std::optional<int>(0), "a passing run goes on to its end");
  CHECK_EQ(lines_of(passing.out).back(), "2 passed, 0 failed, 0 skipped", "closing line");
}

UNIT_TEST(runner_repeat_runs_the_selection_round_after_round) {
  // The names are given as gamma, alpha, yet the expected rounds run alpha first: a filter selects
  // cases but does not order them. One thread keeps the lines of each round together.
  const auto run = run_sample(
      {"--repeat", "3", "--test-threads", "1", "--exact", "gamma_passes", "alpha_passes"});
  CHECK_EQ(run.exit_code, std::optional<int>(0), "exit code");
  const std::string rounds = "test alpha_passes ... ok\ntest gamma_passes ... ok\n";
  // Two cases times three rounds are announced as 6 tests, and the three rounds must follow one
  // another with nothing in between.
  CHECK_MSG(contains(run.out, "running 6 tests\n" + rounds + rounds + rounds), "three rounds:\n{}",
            run.out);
  CHECK_EQ(lines_of(run.out).back(), "6 passed, 0 failed, 0 skipped", "closing line");
  CHECK_MSG(!contains(run.out, "flaky"), "a steady case is not flaky:\n{}", run.out);

  const auto failing = run_sample({"--repeat", "2", "--exact", "beta_fails"});
  CHECK_EQ(failing.exit_code, std::optional<int>(1), "exit code");
  CHECK_EQ(lines_of(failing.out).back(), "0 passed, 2 failed, 0 skipped", "closing line");
  // Failing in both rounds is not flaky, so the hint needs no --repeat. Matching up to the line
  // end would catch one after the name, or the name said twice.
  CHECK_MSG(contains(failing.err, "--exact beta_fails --diagnose\n"),
            "a case that failed twice is named once in the hint:\n{}", failing.err);
}

UNIT_TEST(runner_shuffle_prints_its_seed_and_the_seed_replays_the_order) {
  const std::vector<std::string> arguments{"--shuffle", "--seed",   "42",  "--test-threads",
                                           "1",         "--format", "json"};
  const auto first = run_sample(arguments);
  const auto second = run_sample(arguments);
  // Takes the first line only, as the failed cases add the rerun hint after it. Without any line
  // feed, npos + 1 wraps to 0, the text is empty and the check fails.
  CHECK_EQ(first.err.substr(0, first.err.find('\n') + 1),
           "shuffled order: --shuffle --seed 42 replays it\n", "the seed on stderr");
  CHECK_EQ(finished_in_order(first.out), finished_in_order(second.out), "the replayed order");
  const auto in_registry_order =
      finished_in_order(run_sample({"--test-threads", "1", "--format", "json"}).out);
  // Guards against a shuffle that does nothing, which would pass the replay check above. It can
  // rely on seed 42 because a seed gives the same order on every machine.
  CHECK_MSG(finished_in_order(first.out) != in_registry_order, "seed 42 changes the order: {}",
            fmt::join(in_registry_order, " "));
  // The seed is a string in the event, because run facts are handed to the reporters as text.
  const auto started = nlohmann::json::parse(lines_of(first.out).front());
  CHECK_EQ(started.value("seed", ""), "42", "the start event names the seed: {}", started.dump());

  // A seed that is drawn is not known beforehand, so only the words around it are compared.
  const auto drawn = run_sample({"--shuffle", "gamma"});
  CHECK_MSG(drawn.err.starts_with("shuffled order: --shuffle --seed ") &&
                contains(drawn.err, " replays it\n"),
            "a drawn seed is printed too: {}", drawn.err);
}

UNIT_TEST(runner_color_choice_decides_the_escapes_of_the_pretty_format) {
  // The sample's output is a pipe: only --color always colours it.
  const struct {
    std::vector<std::string> arguments;
    bool coloured;
  } rows[] = {{{"--color", "always"}, true},
              {{"--color=never"}, false},
              {{"--color", "auto"}, false},
              {{}, false}};
  for (const auto& row : rows) {
    std::vector<std::string> arguments = row.arguments;
    // One passing and one failing case, so that the green and the red word both have a reason to
    // appear.
    arguments.insert(arguments.end(), {"--exact", "gamma_passes", "beta_fails"});
    const auto run = run_sample(arguments);
    CHECK_EQ(contains(run.out, "\x1b[32mok\x1b[0m") && contains(run.out, "\x1b[31mFAILED\x1b[0m"),
             row.coloured, "colour under '{}':\n{}", fmt::join(row.arguments, " "),
             runner::quoted(run.out));
    // The check above is already false when just one of the two words lacks its colour. This one
    // makes sure that an uncoloured run holds no escape sequence of any kind.
    CHECK_EQ(contains(run.out, "\x1b["), row.coloured, "any escape under '{}'",
             fmt::join(row.arguments, " "));
  }
}

UNIT_TEST(runner_list_in_json_gives_each_case_with_its_place_then_the_count) {
  const auto run = run_sample({"--list", "--format", "json", "alpha"});
  CHECK_EQ(run.exit_code, std::optional<int>(0), "exit code");
  CHECK_EQ(run.ran, Names{}, "no case runs");
  const auto lines = lines_of(run.out);
  CHECK_EQ(lines.size(), std::size_t{3}, "two cases and the count:\n{}", run.out);
  for (std::size_t at = 0; at < 2; ++at) {
    const auto event = nlohmann::json::parse(lines[at]);
    CHECK_EQ(event.value("type", ""), "test", "type: {}", lines[at]);
    CHECK_EQ(event.value("event", ""), "listed", "event: {}", lines[at]);
    // The path is relative to the source tree, as the registry recorded it; moving the sample or
    // changing how the build names its sources changes this text.
    CHECK_EQ(event.value("file", ""), "src/runner/testdata/sample_cases.cpp", "file: {}",
             lines[at]);
    // Only a positive number is asked for, since the exact line moves with every edit of the
    // sample.
    CHECK_MSG(event.value("line", 0) > 0, "a line: {}", lines[at]);
  }
  CHECK_EQ(nlohmann::json::parse(lines[0]).value("name", ""), "alpha_passes", "first name");
  CHECK_EQ(nlohmann::json::parse(lines[1]).value("name", ""), "alpha_passes_again", "second");
  CHECK_EQ(lines[2], R"({"type":"suite","event":"listed","test_count":2})", "the count event");

  // This selection matches nothing, which the runner also reports on stderr; stdout must still
  // hold nothing but JSON.
  const auto empty = run_sample({"--list", "--format", "json", "--exact", "alpha"});
  CHECK_EQ(lines_of(empty.out),
           std::vector<std::string>{R"({"type":"suite","event":"listed","test_count":0})"},
           "an empty listing is only its count");
}

// The whole of stderr is compared, so a message said twice, once per round for instance, or any
// extra advice fails the row.
UNIT_TEST(runner_empty_selection_is_said_once_with_the_names_it_was_meant_as) {
  struct Row {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::string alpha = "no case matched the selection (filters alpha; --exact)\n";
  // Suggestions follow the order of the filters and are joined with "or" before the last:
  // gama_passes and bet_fails give "gamma_passes or beta_fails". Under --no-tests=pass the same
  // message is a warning and nothing is suggested.
  const std::vector<Row> rows = {
      {{"--exact", "alpha"},
       "error: " + alpha + "did you mean alpha_passes or alpha_passes_again?\n"},
      {{"--exact", "alpha", "--repeat", "3"},
       "error: " + alpha + "did you mean alpha_passes or alpha_passes_again?\n"},
      {{"--exact", "alpha", "--no-tests=pass"}, "warning: " + alpha},
      {{"gama_passes", "bet_fails"},
       "error: no case matched the selection (filters gama_passes, bet_fails)\n"
       "did you mean gamma_passes or beta_fails?\n"},
      // Filters far from every name, or names left out by --skip: nothing to suggest.
      {{"qqqq"}, "error: no case matched the selection (filters qqqq)\n"},
      {{"alpha", "--skip", "alpha"},
       "error: no case matched the selection (filters alpha; --skip alpha)\n"},
  };
  for (const auto& row : rows) {
    const auto run = run_sample(row.arguments);
    const std::string command = fmt::format("{}", fmt::join(row.arguments, " "));
    CHECK_EQ(run.err, row.err, "stderr of [{}]", command);
    CHECK_EQ(run.ran, Names{}, "nothing ran under [{}]", command);
  }
}

UNIT_TEST(runner_empty_selection_under_no_tests_fail_does_not_close_with_ok) {
  const auto run = run_sample({"--exact", "alpha", "--no-tests=fail"});
  CHECK_EQ(run.exit_code, std::optional<int>(4), "exit code");
  // The leading line feed ties the text to the start of a line. All seven cases count as filtered
  // out, and the match ends at the semicolon, leaving what follows open.
  CHECK_MSG(contains(run.out, "\ntest result: FAILED. 0 ignored; 7 filtered out;"),
            "the closing line fails too:\n{}", run.out);
  const auto json = run_sample({"--exact", "alpha", "--no-tests=fail", "--format", "json"});
  CHECK_EQ(nlohmann::json::parse(lines_of(json.out).back()).value("event", ""), "failed",
           "the closing event:\n{}", json.out);
  const auto by_default = run_sample({"--exact", "alpha"});
  CHECK_EQ(by_default.exit_code, std::optional<int>(4), "exit code by default");
  CHECK_MSG(contains(by_default.out, "\ntest result: FAILED. 0 ignored; 7 filtered out;"),
            "by default too:\n{}", by_default.out);
  const auto warned = run_sample({"--exact", "alpha", "--no-tests=pass"});
  CHECK_MSG(contains(warned.out, "\ntest result: ok. 0 ignored; 7 filtered out;"),
            "a warned empty selection still closes with ok:\n{}", warned.out);
}

UNIT_TEST(runner_shows_notes_for_the_user_of_passing_cases_in_the_closing_summary) {
  const auto run = run_sample({"--test-threads", "2"});
  // The text runs on into "failures:", so it also proves that the notes come directly before the
  // failures and that gamma's is the only one.
  CHECK_MSG(contains(run.out,
                     "\nnotes:\n\n---- gamma_passes ----\na note for the user from "
                     "gamma\n\nfailures:\n"),
            "gamma's note before the failures:\n{}", run.out);
  CHECK_MSG(!contains(run.out, "gamma note\n"), "its other output stays captured:\n{}", run.out);

  const auto json = run_sample({"--format", "json", "--exact", "gamma_passes"});
  const auto lines = lines_of(json.out);
  // The third line is the finished event, after the suite's and the case's started events. at()
  // throws if the report is shorter.
  const auto ok = nlohmann::json::parse(lines.at(2));
  CHECK_EQ(ok.value("notes", ""), "a note for the user from gamma\n", "the ok event: {}",
           lines.at(2));

  const auto failed = run_sample({"--exact", "beta_fails"});
  CHECK_MSG(!contains(failed.out, "notes:"), "no section without notes:\n{}", failed.out);
}

UNIT_TEST(runner_a_failed_run_ends_with_the_command_that_reruns_its_failures) {
  const auto run = run_sample({});
  // The names come sorted although the cases may finish in any order, because the failures are
  // sorted before the hint is built. A plain run adds no further options, so the command can be
  // compared as a whole.
  CHECK_EQ(run.err,
           fmt::format("To look closer, rerun the failed cases with --diagnose:\n  {} --exact "
                       "beta_fails epsilon_throws zeta_fails_after_odd_output --diagnose\n",
                       kSample),
           "the hint on stderr, stdout untouched");
  // The same cases fail here, but a run already under --diagnose does not build the hint at all.
  CHECK_EQ(run_sample({"--diagnose"}).err, "", "no hint when diagnosing already");
  CHECK_EQ(run_sample({"gamma"}).err, "", "no hint when nothing failed");
}

}  // namespace
