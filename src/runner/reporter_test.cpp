/*
 * Drives the pretty, terse and JSON reporters, and the JUnit renderer, with hand-built reports and
 * compares the text they write. Two helpers, report_run and report_interrupted_run, play a whole
 * run into a string stream in the order suite_started, case events, suite_finished, and the tests
 * then check pieces of that text. Other tests call a single event on a fresh reporter, which
 * isolates the closing block or one JSON line. The constant reports below are shared by several
 * tests, so a change to one of their fields changes expected strings throughout.
 */
#include "runner/reporter.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "runner/check.h"
#include "runner/junit_report.h"
#include "runner/registration.h"
#include "runner/testdata/report_text.h"

namespace {

using runner_testdata::contains;
using runner_testdata::lines_of;

using runner::CaseReport;
using runner::Outcome;
using runner::OutputFormat;
using runner::RunSummary;

// The captured text is here to be left out: tests look for its absence after a pass. Its seconds,
// like those of the failed case, are exact in binary, so the parsed times can be compared with ==.
const CaseReport kPassed{.name = "passes",
                         .outcome = Outcome::passed,
                         .seconds = 0.5,
                         .captured = "passing note\n",
                         .failure = {}};
// The captured text has no line feed at its end, yet the expected outputs show "failing
// note\nvalues differ", so these tests also hold the reporters to adding the missing one.
const CaseReport kFailed{.name = "fails",
                         .outcome = Outcome::failed,
                         .seconds = 0.25,
                         .captured = "failing note",
                         .failure = {.message = "values differ",
                                     .values = runner::ComparedValues{.left = "1", .right = "2"},
                                     .file = "x_test.cpp",
                                     .line = 9}};
// With an empty failure message the pretty line ends at "ignored"; a message would be added as the
// reason, as the needs_root case of report_interrupted_run shows.
const CaseReport kIgnored{.name = "skipped_case",
                          .outcome = Outcome::ignored,
                          .seconds = 0,
                          .captured = "",
                          .failure = {}};

// Feeds one run (a pass, a failure, an ignored case) to a reporter of
// `format` and returns everything it wrote.
std::string report_run(OutputFormat format, runner::Colour colour = runner::Colour::off) {
  // The reporter gets a pointer to this stream, so the stream is declared first and is destroyed
  // after the reporter.
  std::ostringstream out;
  auto reporter =
      runner::make_reporter(format, {.out = &out, .colour = colour, .interactive = false});
  reporter->suite_started({3});
  for (const auto* report : {&kPassed, &kFailed, &kIgnored}) {
    // The ignored case is finished without having been started. In JSON this makes 7 events: 1 for
    // the suite start, 2 for the pass, 2 for the failure, 1 for the ignored case and 1 for the
    // closing.
    if (report->outcome != Outcome::ignored)
      reporter->case_started(report->name);
    reporter->case_finished(*report);
  }
  // The closing numbers are supplied by hand. The 2 filtered out cases are not part of the 3
  // announced by suite_started.
  reporter->suite_finished(RunSummary{.passed = 1,
                                      .failed = 1,
                                      .ignored = 1,
                                      .filtered_out = 2,
                                      .seconds = 0.75,
                                      .failures = {kFailed}});
  return out.str();
}

UNIT_TEST(pretty_report_has_case_lines_failures_and_closing_counts) {
  const std::string text = report_run(OutputFormat::pretty);
  // Each entry is searched for with a line feed added, so the line must end right there: "ok"
  // followed by a time, for instance, would not match.
  for (const char* line : {"running 3 tests", "test passes ... ok", "test fails ... FAILED",
                           "test skipped_case ... ignored", "---- fails ----"}) {
    CHECK_MSG(contains(text, std::string(line) + "\n"), "a line {}:\n{}", line, text);
  }
  // One unbroken string fixes the order and the spacing: heading, captured output, message, then
  // the two values with their colons aligned.
  CHECK_MSG(contains(text, "---- fails ----\nfailing note\nvalues differ\n  left: 1\n right: 2\n"),
            "the failed case's captured output, then its report:\n{}", text);
  CHECK_MSG(!contains(text, "passing note"), "a passed case's output is not shown:\n{}", text);
  CHECK_MSG(!contains(text, "\x1b["), "no colour when colour is off");
  // The emptiness test comes first because back() on an empty vector is undefined.
  const auto lines = lines_of(text);
  CHECK_MSG(!lines.empty() && lines.back().starts_with("1 passed, 1 failed"),
            "the closing line counts passes and failures:\n{}", text);
}

// A run whose case "fails" failed 5 times and "other" once: the summary
// keeps three full reports of "fails" and counts the two after them.
RunSummary counted_summary() {
  // Differs from the repeated case by name alone, so only the name can tell the reporter where the
  // count belongs.
  CaseReport other = kFailed;
  other.name = "other";
  // The numbers have to agree: 4 full reports here and 2 counted ones below make the 6 failed.
  RunSummary summary{.passed = 0,
                     .failed = 6,
                     .ignored = 0,
                     .filtered_out = 0,
                     .seconds = 1,
                     .failures = {kFailed, kFailed, kFailed, other}};
  summary.counted_failures = {{"fails", 2}};
  return summary;
}

UNIT_TEST(counted_failures_follow_the_full_reports_of_their_case_in_every_format) {
  for (const OutputFormat format : {OutputFormat::pretty, OutputFormat::terse}) {
    std::ostringstream out;
    // The temporary reporter is gone at the end of this statement, before the stream is read. No
    // suite_started comes first, so the text holds the closing part alone.
    runner::make_reporter(format,
                          {.out = &out, .colour = runner::Colour::off, .interactive = false})
        ->suite_finished(counted_summary());
    const std::string text = out.str();
    CHECK_MSG(contains(text,
                       "at x_test.cpp:9\n\n---- fails ----\n… failed 2 more times (only "
                       "the first 3 failures of a case are reported in full)\n\n---- "
                       "other ----\n"),
              "the count after the third report of its case, before the next case:\n{}", text);
  }
  std::ostringstream out;
  runner::make_reporter(OutputFormat::json,
                        {.out = &out, .colour = runner::Colour::off, .interactive = false})
      ->suite_finished(counted_summary());
  // Parsed keeping the members' order: the order written is part of the event.
  const auto closing = nlohmann::ordered_json::parse(out.str());
  // If the member is absent, value() returns the null given as default, which dumps as "null", so
  // the comparison fails with a readable text instead of an exception.
  CHECK_EQ(closing.value("counted_failures", nlohmann::ordered_json()).dump(),
           std::string(R"([{"name":"fails","count":2}])"), "the count in the closing event");
}

// Rounds of --repeat give reports of one name: sorted by name, they keep
// the order they came in. More than 16 reports, past where a sort takes
// the steps of an insertion sort (stable by itself).
UNIT_TEST(reports_sorted_by_name_keep_the_order_of_one_name) {
  // Deliberately unsorted, so the input order cannot pass for the sorted one. Round 0 is gamma, 1
  // alpha, 2 beta, 3 gamma again, giving each name 10 of the 30 reports, with the round number
  // kept in captured as a tag.
  const std::vector<std::string> names{"gamma", "alpha", "beta"};
  std::vector<CaseReport> reports;
  for (std::size_t round = 0; round < 30; ++round)
    reports.push_back({.name = names[round % names.size()],
                       .outcome = Outcome::failed,
                       .seconds = 0,
                       .captured = std::to_string(round),
                       .failure = {}});
  std::vector<std::string> sorted;
  for (const CaseReport& report : runner::sorted_by_name(reports))
    sorted.push_back(report.name + "#" + report.captured);
  std::vector<std::string> expected;
  // These are indexes into names in alphabetical order: alpha, beta, gamma. Stepping by 3 from
  // each gives alpha#1 alpha#4 alpha#7 alpha#10 and so on. A sort that also compared the captured
  // text would put "10" before "4" and fail.
  for (const std::size_t first : {1, 2, 0}) {
    for (std::size_t round = first; round < 30; round += names.size())
      expected.push_back(names[first] + "#" + std::to_string(round));
  }
  // Joined into one string each, so that a mismatch shows both complete orders.
  CHECK_EQ(fmt::format("{}", fmt::join(sorted, " ")), fmt::format("{}", fmt::join(expected, " ")),
           "by name, each name's reports in the order they came");
}

UNIT_TEST(pretty_report_colours_only_when_asked) {
  const std::string text = report_run(OutputFormat::pretty, runner::Colour::on);
  // Code 32 is green, 31 red and 0 resets. The sequences enclose just the outcome word, and the
  // reset comes before the line ends, so the colour does not run on into later text.
  CHECK_MSG(contains(text, "test passes ... \x1b[32mok\x1b[0m"), "green ok:\n{}", text);
  CHECK_MSG(contains(text, "test fails ... \x1b[31mFAILED\x1b[0m"), "red FAILED:\n{}", text);
}

UNIT_TEST(terse_report_has_one_mark_per_case_and_the_same_closing) {
  const std::string text = report_run(OutputFormat::terse);
  // The dot is the pass, F the failure and i the ignored case. The line feeds on both sides
  // require the marks to have a line of their own.
  CHECK_MSG(contains(text, "\n.Fi\n"), "one mark per case in order:\n{}", text);
  CHECK_MSG(contains(text, "---- fails ----\nfailing note\nvalues differ"), "failures:\n{}", text);
  CHECK_MSG(lines_of(text).back().starts_with("1 passed, 1 failed"), "closing line:\n{}", text);
}

UNIT_TEST(json_report_writes_one_parsable_event_per_line) {
  const auto lines = lines_of(report_run(OutputFormat::json));
  // Plain nlohmann::json keeps members sorted by name, so the dumps below read event, name, type
  // whatever order was written. The written order is checked on the raw line of the failed case
  // instead.
  std::vector<nlohmann::json> events;
  for (const auto& line : lines) {
    // accept() returns false on bad text where parse() would throw, so the message can name the
    // offending line.
    CHECK_MSG(nlohmann::json::accept(line), "not one JSON value: {}", line);
    events.push_back(nlohmann::json::parse(line));
  }
  CHECK_EQ(events.size(), std::size_t{7}, "suite start, 2 x (start, end), ignored, suite end");
  CHECK_EQ(events[0].dump(), R"({"event":"started","test_count":3,"type":"suite"})", "first");
  CHECK_EQ(events[1].dump(), R"({"event":"started","name":"passes","type":"test"})", "start");
  CHECK_EQ(events[2]["event"].get<std::string>(), "ok", "passed event");
  CHECK_EQ(events[2]["exec_time"].get<double>(), 0.5, "passed exec_time");
  CHECK_MSG(!events[2].contains("stdout"), "a passed event carries no output: {}", lines[2]);
  // The members in the order written: the whole report, then the place of
  // the failed check.
  CHECK_EQ(lines[4],
           R"({"type":"test","name":"fails","event":"failed","exec_time":0.25,)"
           R"("stdout":"failing note\nvalues differ\n  left: 1\n right: 2\n  at x_test.cpp:9",)"
           R"("file":"x_test.cpp","line":9})",
           "failed event: captured output, a line feed, the report, then file and line");
  CHECK_EQ(events[5]["event"].get<std::string>(), "ignored", "ignored event");
  CHECK_EQ(events[5]["name"].get<std::string>(), "skipped_case", "ignored name");
  const auto& last = events.back();
  CHECK_EQ(last["type"].get<std::string>(), "suite", "last event type");
  // One failure is enough to make the whole suite's event "failed", even with a pass beside it.
  CHECK_EQ(last["event"].get<std::string>(), "failed", "a run with a failure");
  CHECK_EQ(last["passed"].get<int>(), 1, "passed");
  CHECK_EQ(last["failed"].get<int>(), 1, "failed");
  CHECK_EQ(last["ignored"].get<int>(), 1, "ignored");
  CHECK_EQ(last["filtered_out"].get<int>(), 2, "filtered_out");
  CHECK_EQ(last["exec_time"].get<double>(), 0.75, "exec_time");
}

UNIT_TEST(json_report_replaces_invalid_utf8_in_captured_output) {
  std::ostringstream out;
  auto reporter = runner::make_reporter(OutputFormat::json, {.out = &out});
  // The two bytes \xFF and \xC0 cannot occur in valid UTF-8, while \x01 is valid UTF-8 but must be
  // escaped inside a JSON string. The failure has neither values nor a file, so its report is the
  // message alone.
  reporter->case_finished({.name = "odd",
                           .outcome = Outcome::failed,
                           .seconds = 0,
                           .captured = "bytes \xFF\xC0 and \x01",
                           .failure = {.message = "boom"}});
  const std::string line = out.str();
  CHECK_MSG(nlohmann::json::accept(line), "the event parses: {}", runner::quoted(line));
  // Each bad byte becomes its own U+FFFD, encoded as EF BF BD, hence two in a row. The \x01 comes
  // back unchanged once its escape is decoded.
  CHECK_EQ(nlohmann::json::parse(line)["stdout"].get<std::string>(),
           "bytes \xEF\xBF\xBD\xEF\xBF\xBD and \x01\nboom", "decoded output");
}

// A run that a stop signal cut short: one case passed, one was interrupted,
// one declined to start, and a skipped case gave its reason.
std::string report_interrupted_run(OutputFormat format) {
  // This captured text does end with a line feed, and the expected outputs show just one before
  // "interrupted by SIGINT": the reporter adds a line feed only where it is missing.
  const CaseReport interrupted{.name = "cut",
                               .outcome = Outcome::interrupted,
                               .seconds = 0.5,
                               .captured = "cut note\n",
                               .failure = {.message = "interrupted by SIGINT"}};
  const CaseReport declined{
      .name = "waited", .outcome = Outcome::not_run, .seconds = 0, .captured = "", .failure = {}};
  const CaseReport skipped{.name = "needs_root",
                           .outcome = Outcome::ignored,
                           .seconds = 0,
                           .captured = "",
                           .failure = {.message = "needs root"}};
  std::ostringstream out;
  auto reporter = runner::make_reporter(format, {.out = &out});
  reporter->suite_started({4});
  for (const auto* report : {&kPassed, &interrupted, &declined, &skipped}) {
    // Unlike report_run, this starts the skipped case too, so JSON has 1 + 4 x 2 + 1 = 10 events.
    reporter->case_started(report->name);
    reporter->case_finished(*report);
  }
  RunSummary summary{.passed = 1,
                     .failed = 0,
                     .ignored = 1,
                     .filtered_out = 0,
                     .seconds = 1.5,
                     .failures = {interrupted}};
  summary.interrupted = 1;
  // Just one case above reports not_run, yet the closing is expected to say 3: the counts come
  // from the summary and are not tallied from the events.
  summary.not_run = 3;
  // Signal number 2 is SIGINT, and the closing is expected to print that name instead of the
  // number.
  summary.stop_signal = 2;
  reporter->suite_finished(summary);
  return out.str();
}

UNIT_TEST(an_interrupted_run_reports_the_cut_case_and_closes_with_its_counts) {
  // The whole text is compared. The case "waited" was started but leaves no line, so the reporter
  // must not have written one for it at case_started.
  CHECK_EQ(report_interrupted_run(OutputFormat::pretty),
           "\nrunning 4 tests\ntest passes ... ok\ntest cut ... INTERRUPTED\n"
           "test needs_root ... ignored, needs root\n\nfailures:\n\n---- cut ----\ncut note\n"
           "interrupted by SIGINT\n\nfailures:\n    cut\n\n"
           "test result: INTERRUPTED by SIGINT. 1 ignored; 0 filtered out; finished in 1.50s\n"
           "1 passed, 0 failed, 1 skipped, 1 interrupted, 3 not run\n",
           "pretty");
  const std::string terse = report_interrupted_run(OutputFormat::terse);
  CHECK_MSG(terse.starts_with("\nrunning 4 tests\n.Ii\n"), "terse marks: {}", terse);
  const auto events = lines_of(report_interrupted_run(OutputFormat::json));
  CHECK_EQ(events.size(), std::size_t{10}, "suite, 4 x (started, finished) and closing");
  // The finish event of the n-th case, counting from 0, is at 2 + 2n: "cut" is 1 and so at 4,
  // "waited" at 6 and "needs_root" at 8.
  CHECK_EQ(events[4],
           R"({"type":"test","name":"cut","event":"interrupted","exec_time":0.5,)"
           R"("stdout":"cut note\ninterrupted by SIGINT"})",
           "interrupted event");
  // A case that did not run has no exec_time, whereas the skipped one below carries 0.0.
  CHECK_EQ(events[6], R"({"type":"test","name":"waited","event":"not_run"})", "not-run event");
  CHECK_EQ(events[8],
           R"({"type":"test","name":"needs_root","event":"ignored","exec_time":0.0,)"
           R"("message":"needs root"})",
           "skipped event");
  CHECK_EQ(events[9],
           R"({"type":"suite","event":"interrupted","passed":1,"failed":0,"ignored":1,)"
           R"("filtered_out":0,"exec_time":1.5,"interrupted":1,"not_run":3,"signal":"SIGINT"})",
           "closing event");
}

UNIT_TEST(terminal_safe_escapes_every_control_character_but_line_feed_and_tab) {
  struct Row {
    // Owns its bytes with a length, because one row contains a NUL at which a plain C string would
    // end.
    std::string bytes;
    std::string_view shown;
  };
  const std::vector<Row> rows = {
      {"plain\ttext\n", "plain\ttext\n"},
      {"\x1b[2J\x1b]0;title\x07", R"(\u{1b}[2J\u{1b}]0;title\u{7})"},
      {std::string("cr\rnul\0del\x7f", 11), R"(cr\u{d}nul\u{0}del\u{7f})"},
      {"c1 \xC2\x9B csi \xC2\x85 nel", R"(c1 \u{9b} csi \u{85} nel)"},
      {"caf\xC3\xA9 \xC2\xA0nbsp", "caf\xC3\xA9 \xC2\xA0nbsp"},
      {"bad \xFF\xC0", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    CHECK_EQ(runner::terminal_safe(row.bytes), row.shown, "terminal form of {}",
             runner::quoted(row.bytes));
  }
  // A report carries what it is given through terminal_safe.
  std::ostringstream out;
  auto reporter = runner::make_reporter(OutputFormat::pretty, {.out = &out});
  // Control characters sit in both the captured output and the message, so that each of the two
  // paths into the report is checked.
  const CaseReport hostile{.name = "hostile",
                           .outcome = Outcome::failed,
                           .seconds = 0,
                           .captured = "\x1b[2J",
                           .failure = {.message = "got: \x1b]0;x\x07"}};
  reporter->suite_finished(RunSummary{.passed = 0,
                                      .failed = 1,
                                      .ignored = 0,
                                      .filtered_out = 0,
                                      .seconds = 0,
                                      .failures = {hostile}});
  CHECK_MSG(contains(out.str(), "\\u{1b}[2J\ngot: \\u{1b}]0;x\\u{7}\n"), "escaped: {}",
            runner::quoted(out.str()));
}

UNIT_TEST(a_failed_cases_diagnosis_comes_between_its_notes_and_its_failure_everywhere) {
  CaseReport failed = kFailed;
  failed.diagnosis = "kiv run: x\n  ended: exit status: 0";
  // The diagnosis has no line feed at its end, so the one before "values differ" has to come from
  // the reporter.
  const std::string expected = "failing note\nkiv run: x\n  ended: exit status: 0\nvalues differ";
  std::ostringstream pretty;
  runner::make_reporter(OutputFormat::pretty, {.out = &pretty})
      ->suite_finished(RunSummary{.passed = 0,
                                  .failed = 1,
                                  .ignored = 0,
                                  .filtered_out = 0,
                                  .seconds = 0,
                                  .failures = {failed}});
  CHECK_MSG(contains(pretty.str(), "---- fails ----\n" + expected), "pretty:\n{}", pretty.str());
  std::ostringstream json;
  runner::make_reporter(OutputFormat::json, {.out = &json})->case_finished(failed);
  CHECK_MSG(nlohmann::json::parse(json.str())["stdout"].get<std::string>().starts_with(expected),
            "json: {}", json.str());
  // JUnit takes the case from the list of reports: the summary's failures are empty here, yet the
  // failure text must appear. The diagnosis moves to system-out, so the notes run straight into
  // the report.
  const std::string junit = runner::JunitReport::render(
      "s", {failed},
      {.passed = 0, .failed = 1, .ignored = 0, .filtered_out = 0, .seconds = 0, .failures = {}});
  CHECK_MSG(contains(junit, "<system-out>kiv run: x\n  ended: exit status: 0</system-out>") &&
                contains(junit, "failing note\nvalues differ"),
            "junit: the diagnosis is the case's output, the failure keeps notes and report:\n{}",
            junit);
}

UNIT_TEST(reporter_list_hands_every_event_to_each_reporter) {
  std::ostringstream first;
  std::ostringstream second;
  runner::ReporterList list;
  // Both are of the same format, so equal events must give equal text, and comparing the two
  // streams is enough.
  list.add(runner::make_reporter(OutputFormat::json, {.out = &first}));
  list.add(runner::make_reporter(OutputFormat::json, {.out = &second}));
  list.suite_started({1});
  list.case_started("one");
  list.case_finished(
      {.name = "one", .outcome = Outcome::passed, .seconds = 0, .captured = "", .failure = {}});
  list.suite_finished(RunSummary{
      .passed = 1, .failed = 0, .ignored = 0, .filtered_out = 0, .seconds = 0, .failures = {}});
  // Counting the lines first matters, since two empty outputs would also compare equal.
  CHECK_EQ(lines_of(first.str()).size(), std::size_t{4}, "events in the first");
  CHECK_EQ(first.str(), second.str(), "both reporters saw the same events");
}

}  // namespace
