// The readings verdict_tests takes of a suite run: the JSON report, a
// failed case's place and the report before it, and test homes in reports.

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
      R"({"type":"test","name":"b","event":"failed","exec_time":0.1,"stdout":"boom\n  at f.cpp:3",)"
      R"("file":"f.cpp","line":3})"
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
  CHECK_EQ(parsed.verdicts.at("b").failure, "boom", "b's failure");
  CHECK_MSG(parsed.verdicts.at("b").place == std::make_pair(std::string("f.cpp"), 3u), "b's place");
  CHECK_EQ(parsed.verdicts.at("a").event, "ok", "a");
  CHECK_MSG(!parsed.verdicts.at("a").place, "a passing case names no place");
  CHECK_EQ(parsed.verdicts.at("c").event, "ignored", "c");
  CHECK_EQ(parsed.unreadable_lines, (std::vector<std::string>{"not json"}), "unreadable");
}

UNIT_TEST(a_failed_event_gives_its_place_from_its_members_not_from_its_text) {
  struct Row {
    std::string_view report;
    std::string_view members;  // the event's file and line, if any
    std::string_view failure;
    std::string_view place;  // FILE:LINE; empty: none
  };
  const Row rows[] = {
      {"msg\n  at tests/x.cpp:12", R"(,"file":"tests/x.cpp","line":12)", "msg", "tests/x.cpp:12"},
      {"count\n  left: 1\n right: 0\n  at tests/x.cpp:9", R"(,"file":"tests/x.cpp","line":9)",
       "count\n  left: 1\n right: 0", "tests/x.cpp:9"},
      // A message that itself holds the marker: only the place named ends it.
      {"a\n  at b:2\nc\n  at tests/x.cpp:1", R"(,"file":"tests/x.cpp","line":1)", "a\n  at b:2\nc",
       "tests/x.cpp:1"},
      // No members: an error whose text looks like a place is text all the same.
      {"case stopped with an error: disk full\n  at x.cpp:4", "",
       "case stopped with an error: disk full\n  at x.cpp:4", ""},
      // A report that does not end at the place named is kept whole.
      {"tail\n  at x.cpp:2", R"(,"file":"x.cpp","line":3)", "tail\n  at x.cpp:2", "x.cpp:3"},
  };
  for (const Row& row : rows) {
    const std::string line =
        fmt::format(R"({{"type":"test","name":"n","event":"failed","stdout":{}{}}})",
                    nlohmann::json(row.report).dump(), row.members);
    const CaseVerdict verdict = parse_json_report(line).verdicts.at("n");
    CHECK_EQ(verdict.failure, row.failure, "failure of {}", line);
    const std::string place =
        verdict.place ? fmt::format("{}:{}", verdict.place->first, verdict.place->second) : "";
    CHECK_EQ(place, row.place, "place of {}", line);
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
