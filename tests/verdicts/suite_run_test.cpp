// The readings verdict_tests takes of a suite run: the JSON report, a
// failure report's message and location, and test homes in reports.

#include "verdicts/suite_run.h"

#include <fmt/ranges.h>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

using namespace verdicts;

UNIT_TEST(parse_json_report_keeps_finished_cases_in_finishing_order) {
  const ParsedReport parsed = parse_json_report(
      R"({"type":"suite","event":"started","test_count":3})"
      "\n"
      R"({"type":"test","event":"started","name":"b"})"
      "\n"
      R"({"type":"test","name":"b","event":"failed","exec_time":0.1,"stdout":"boom\n  at f.cpp:3"})"
      "\n"
      R"({"type":"test","name":"a","event":"ok","exec_time":0.1})"
      "\n"
      R"({"type":"test","name":"c","event":"ignored"})"
      "\n"
      "not json\n"
      R"({"type":"suite","event":"failed","passed":1,"failed":1})"
      "\n");
  CHECK_EQ(parsed.finish_order, (std::vector<std::string>{"b", "a", "c"}), "order");
  CHECK_EQ(parsed.verdicts.at("b").event, "failed", "b");
  CHECK_EQ(parsed.verdicts.at("b").report, "boom\n  at f.cpp:3", "b's report");
  CHECK_EQ(parsed.verdicts.at("a").event, "ok", "a");
  CHECK_EQ(parsed.verdicts.at("c").event, "ignored", "c");
  CHECK_EQ(parsed.unreadable_lines, (std::vector<std::string>{"not json"}), "unreadable");
}

UNIT_TEST(split_report_separates_the_final_location) {
  struct Row {
    std::string_view report;
    std::string_view text;
    std::string_view location;
  };
  const Row rows[] = {
      {"msg\n  at tests/x.cpp:12", "msg", "tests/x.cpp:12"},
      {"count\n  left: 1\n right: 0\n  at tests/x.cpp:9", "count\n  left: 1\n right: 0",
       "tests/x.cpp:9"},
      // A message that itself holds the marker: only the last one counts.
      {"a\n  at b\nc\n  at tests/x.cpp:1", "a\n  at b\nc", "tests/x.cpp:1"},
      {"case stopped with an error: disk full", "case stopped with an error: disk full", ""},
      {"tail\n  at x\nmore", "tail\n  at x\nmore", ""},
  };
  for (const Row& row : rows) {
    const FailureReport split = split_report(row.report);
    CHECK_EQ(split.text, row.text, "text of {}", row.report);
    CHECK_EQ(split.location, row.location, "location of {}", row.report);
  }
}

UNIT_TEST(without_homes_masks_every_test_home_under_the_temp_dir) {
  const std::string text =
      "at /t/version_changelog-AbC123/kivery and /t/version_changelog-xyz789/x, not "
      "/u/version_changelog-AbC123";
  CHECK_EQ(without_homes(text, "/t"),
           "at {HOME}/kivery and {HOME}/x, not /u/version_changelog-AbC123", "masked");
}

}  // namespace
