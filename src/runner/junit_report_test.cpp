/*
 * Checks how run results become JUnit XML, from text escaping up to the saved file. The render
 * tests parse the generated document again and compare what an XML reader sees, so escaping is
 * tested by its effect. The report tests drive the sequence of construction, finished cases and
 * suite end, and look at the file on disk. A shared sample run with one passed, one failed and one
 * ignored case feeds most of them.
 */
#include "runner/junit_report.h"

#include <fmt/ranges.h>
#include <pugixml.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "runner/testdata/report_text.h"
#include "testkit/scratch_dir.h"

namespace {

using runner_testdata::contains;

using runner::CaseReport;
using runner::JunitReport;
using runner::Outcome;
using runner::RunSummary;
using runner::xml_safe_text;

// Captured output with invalid UTF-8, a bell, a NUL and a colour escape.
constexpr char kOddOutput[] = "bad \xFF\xFE bytes, bell \x07, nul \0, escape \x1b[31m";

// A run with one case of each outcome; the failure's captured output holds
// bytes an XML document cannot carry as they are.
struct SampleRun {
  // The failed case takes its output with an explicit size, since the bytes include a NUL that
  // would end a plain C string early; the minus one drops the literal's own terminator.
  std::vector<CaseReport> cases = {
      {.name = "passes",
       .outcome = Outcome::passed,
       .seconds = 0.25,
       .captured = "passing output\n",
       .failure = {}},
      {.name = "fails <&\"'>",
       .outcome = Outcome::failed,
       .seconds = 1.5,
       .captured = std::string(kOddOutput, sizeof kOddOutput - 1),
       .failure = {.message = "values differ",
                   .values = runner::ComparedValues{.left = "\"a\"", .right = "\"b\""},
                   .file = "x_test.cpp",
                   .line = 3}},
      {.name = "ignored", .outcome = Outcome::ignored, .seconds = 0, .captured = "", .failure = {}},
  };
  // Must stay declared below cases: members are initialised in declaration order, and failures
  // copies cases[1], the failed case.
  RunSummary summary{.passed = 1,
                     .failed = 1,
                     .ignored = 1,
                     .filtered_out = 4,
                     .seconds = 2.0,
                     .failures = {cases[1]}};
};

// Parses `xml`, failing the case when it is not a well-formed document.
void load(pugi::xml_document& document, const std::string& xml) {
  // load_string reads up to the first NUL, so a raw NUL in the report would cut the document
  // short. Rendering has to write it as a visible escape.
  const pugi::xml_parse_result parsed = document.load_string(xml.c_str());
  CHECK_MSG(parsed, "the report must parse: {} at offset {}\n{}", parsed.description(),
            parsed.offset, xml);
}

UNIT_TEST(junit_render_parses_back_with_counts_and_one_testcase_each) {
  const SampleRun run;
  pugi::xml_document document;
  load(document, JunitReport::render("unit_suite", run.cases, run.summary));
  const auto suite = document.child("testsuites").child("testsuite");
  CHECK_MSG(suite, "a testsuite element inside testsuites");
  CHECK_EQ(std::string_view(suite.attribute("name").value()), "unit_suite", "suite name");
  // Counted from the cases handed in, plus one only when a run error is given. The four
  // filtered-out cases therefore do not appear: 3 + 0 = 3.
  CHECK_EQ(suite.attribute("tests").as_int(), 3, "tests");
  CHECK_EQ(suite.attribute("failures").as_int(), 1, "failures");
  CHECK_EQ(suite.attribute("errors").as_int(), 0, "errors");
  CHECK_EQ(suite.attribute("skipped").as_int(), 1, "skipped");
  CHECK_EQ(std::string_view(suite.attribute("time").value()), "2.000", "suite time");

  std::vector<std::string> names;
  for (const auto testcase : suite.children("testcase"))
    names.emplace_back(testcase.attribute("name").value());
  // Order matters here too: testcase elements follow the order of the cases vector.
  CHECK_EQ(names, (std::vector<std::string>{"passes", "fails <&\"'>", "ignored"}),
           "testcase names, escaped and read back");

  const auto passed = suite.find_child_by_attribute("testcase", "name", "passes");
  // This case does carry captured text, "passing output", but rendering adds child elements only
  // for ignored, failed and interrupted outcomes.
  CHECK_MSG(!passed.first_child(), "a passed case has no child element");
  CHECK_EQ(std::string_view(passed.attribute("time").value()), "0.250", "case time");
  CHECK_EQ(std::string_view(passed.attribute("classname").value()), "unit_suite", "classname");
  const auto ignored = suite.find_child_by_attribute("testcase", "name", "ignored");
  CHECK_MSG(ignored.child("skipped"), "an ignored case is skipped");
}

UNIT_TEST(junit_render_keeps_failure_text_with_invalid_utf8_and_controls) {
  const SampleRun run;
  const std::string xml = JunitReport::render("unit_suite", run.cases, run.summary);
  pugi::xml_document document;
  load(document, xml);
  // The lookup compares attribute values after the parser has decoded entities, so the name is
  // given in its raw form.
  const auto failure = document.child("testsuites")
                           .child("testsuite")
                           .find_child_by_attribute("testcase", "name", "fails <&\"'>")
                           .child("failure");
  CHECK_MSG(failure, "the failed case has a failure element");
  CHECK_EQ(std::string_view(failure.attribute("message").value()), "values differ",
           "the message alone; the values and the place are in the text");
  const std::string_view body = failure.text().get();
  // FF and FE can never start a UTF-8 sequence, so each becomes its own U+FFFD, written EF BF BD.
  CHECK_MSG(contains(body, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"),
            "invalid bytes read back as U+FFFD: {}", runner::quoted(body));
  // Only the escape byte itself is replaced; the "[31m" after it is ordinary text and stays.
  CHECK_MSG(contains(body, "bell \\u{7}, nul \\u{0}, escape \\u{1b}[31m"),
            "control characters read back as visible escapes: {}", runner::quoted(body));
  CHECK_MSG(contains(body, "values differ\n  left: \"a\"\n right: \"b\"\n  at x_test.cpp:3"),
            "the body ends with the failure report: {}", runner::quoted(body));
}

UNIT_TEST(junit_xml_safe_text_replaces_what_xml_cannot_carry) {
  struct Row {
    std::string input;
    std::string expected;
  };
  // Some rows sit on a boundary. C0 AF is an overlong form, giving one replacement per byte, while
  // EF BF is a single truncated sequence, giving one in all. U+FFFE is valid UTF-8 and passes
  // decoding, so the XML step must catch it by its third byte; U+FFFD shares its first two bytes
  // and must pass unchanged.
  const std::vector<Row> rows = {
      {"plain <text> & more", "plain <text> & more"},
      {"\t\n\r", "\t\n\r"},
      {std::string("\0", 1), "\\u{0}"},
      {"\x01\x08\x0B\x0C\x1F", "\\u{1}\\u{8}\\u{b}\\u{c}\\u{1f}"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE and \xEF\xBF\xBF", "\\u{fffe} and \\u{ffff}"},
      {"\xEF\xBF\xBD \xC3\xA9 \xF0\x9F\x98\x80", "\xEF\xBF\xBD \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xEF\xBF", "\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    CHECK_EQ(xml_safe_text(row.input), row.expected, "made safe: {}", runner::quoted(row.input));
    pugi::xml_document document;
    // Passing c_str() loses nothing, because the NUL row has already become the six characters of
    // its escape. Only the parse status is checked: by default pugixml drops text made of
    // whitespace alone, so the tab and newline row would not read back.
    document.append_child("t").text().set(xml_safe_text(row.input).c_str());
    std::ostringstream xml;
    document.save(xml);
    pugi::xml_document reread;
    CHECK_MSG(reread.load_string(xml.str().c_str()), "a document holding {} parses",
              runner::quoted(row.input));
  }
}

UNIT_TEST(junit_report_writes_the_rendered_document_when_the_suite_ends) {
  const SampleRun run;
  const auto dir = testkit::scratch_dir();
  const auto path = dir / "report.xml";
  JunitReport report(path.string(), "unit_suite");
  const runner::RunFacts facts{{"kiv_under_test", "/opt/kiv (from KIV_BIN) \x01"}, {"seed", "42"}};
  report.suite_started({run.cases.size(), facts});
  for (const auto& c : run.cases) report.case_finished(c);
  report.suite_finished(run.summary);
  CHECK_MSG(report.saved(), "saved; error: {}", report.error());
  const auto written = platform::read_file(path);
  // The report has dropped the passed case's captured output by now, yet both documents agree
  // because rendering never writes output for passed cases. Equality also needs a run without a
  // failure of its own, which would add a "(run)" testcase.
  CHECK_EQ(
      written,
      std::optional<std::string>(JunitReport::render("unit_suite", run.cases, run.summary, facts)),
      "file content");

  // The run's facts are properties of the suite, made safe for XML.
  pugi::xml_document document;
  CHECK_MSG(document.load_string(written->c_str()), "the report parses");
  std::vector<std::string> properties;
  for (const auto& property :
       document.child("testsuites").child("testsuite").child("properties").children("property")) {
    properties.push_back(fmt::format("{}={}", property.attribute("name").value(),
                                     property.attribute("value").value()));
  }
  CHECK_EQ(properties,
           (std::vector<std::string>{"kiv_under_test=/opt/kiv (from KIV_BIN) \\u{1}", "seed=42"}),
           "properties");
  CHECK_MSG(JunitReport::render("unit_suite", run.cases, run.summary).find("<properties") ==
                std::string::npos,
            "no properties element without facts");
}

UNIT_TEST(junit_report_refuses_an_unusable_path_up_front) {
  const auto dir = testkit::scratch_dir();
  const auto path = dir / "missing" / "report.xml";
  try {
    // The file is opened while the report is constructed, so a bad path surfaces before a case
    // runs and not at the end.
    JunitReport report(path.string(), "unit_suite");
    CHECK_MSG(false, "a report into a missing directory was accepted");
  } catch (const std::system_error& error) {
    CHECK_EQ(std::string_view(error.what()),
             "open " + path.string() + ": No such file or directory", "the error names the path");
  }
}

UNIT_TEST(junit_report_keeps_a_write_failure_for_error) {
  if (!std::filesystem::is_character_file("/dev/full"))
    runner::skip("no /dev/full here: no device that always reports a full disk");
  // Opening this device succeeds and only writing to it fails, which moves the error from the
  // constructor to the commit.
  JunitReport report("/dev/full", "unit_suite");
  // The exception from the commit is caught inside suite_finished, so the failure shows only
  // through saved() and error().
  report.suite_finished({});
  CHECK_MSG(!report.saved(), "a report onto a full device is not saved");
  CHECK_EQ(report.error(), "cannot write JUnit report: write /dev/full: No space left on device",
           "the error names the call and the path");
}

}  // namespace

namespace {

UNIT_TEST(junit_report_of_a_run_that_never_ends_leaves_the_previous_report) {
  const SampleRun run;
  const auto dir = testkit::scratch_dir();
  const auto path = dir / "report.xml";
  platform::write_file(path, "<previous/>");
  {
    // The inner block destroys the report without suite_finished. Only that call commits, so
    // neither recording cases nor destruction may touch the existing file.
    JunitReport report(path.string(), "unit_suite");
    for (const auto& c : run.cases) report.case_finished(c);
    CHECK_EQ(platform::read_file(path), std::optional<std::string>("<previous/>"),
             "the previous report while the run goes on");
  }
  CHECK_EQ(platform::read_file(path), std::optional<std::string>("<previous/>"),
           "the previous report after a run that never finished");
  // Counted after the report is destroyed: the one entry is report.xml itself, so a leftover
  // working file would make it two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++entries;
  CHECK_EQ(entries, std::size_t{1}, "no temporary left beside the report");
}

}  // namespace
