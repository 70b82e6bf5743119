#include "runner/junit_report.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <sstream>

#include "platform/interrupt.h"
#include "platform/utf8.h"
#include "runner/check.h"

namespace runner {
namespace {

// XML 1.0 allows tab, line feed and carriage return among the C0 controls,
// and excludes U+FFFE and U+FFFF.
bool allowed_in_xml(std::string_view text, std::size_t at, std::size_t* length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  *length = 1;
  if (byte < 0x20)
    return byte == '\t' || byte == '\n' || byte == '\r';
  if (byte == 0xEF && text.substr(at, 2) == "\xEF\xBF" && at + 2 < text.size()) {
    const auto last = static_cast<unsigned char>(text[at + 2]);
    if (last == 0xBE || last == 0xBF) {
      *length = 3;
      return false;
    }
  }
  return true;
}

// Dashboards list the message attribute as a summary: it holds the message
// alone, cut when long, while the element's text holds the whole report
// (notes, compared values, the place of the failed check).
constexpr std::size_t kMessageLimit = 4096;

}  // namespace

std::string xml_safe_text(std::string_view bytes) {
  const std::string text = platform::decode_utf8_lossy(bytes);
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    if (allowed_in_xml(text, at, &length)) {
      safe += text[at];
    } else if (length == 1) {
      safe += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[at]));
    } else {
      safe += text[at + 2] == '\xBE' ? "\\u{fffe}" : "\\u{ffff}";
    }
    at += length;
  }
  return safe;
}

JunitReport::JunitReport(std::string path, std::string suite_name)
    : path_(std::move(path)), file_(path_), suite_name_(std::move(suite_name)) {}

void JunitReport::case_finished(const CaseReport& report) {
  if (report.outcome == Outcome::not_run)
    return;
  // A case that did not fail shows no output: under --repeat each such
  // round keeps only its name, outcome, time and skip reason.
  if (report.outcome == Outcome::passed || report.outcome == Outcome::ignored)
    cases_.push_back({.name = report.name,
                      .outcome = report.outcome,
                      .seconds = report.seconds,
                      .captured = {},
                      .failure = report.failure});
  else
    cases_.push_back(report);
}

std::string run_failure(const RunSummary& summary) {
  if (summary.nothing_matched_fails)
    return "no case matched the selection (--no-tests=fail, the default)";
  if (platform::output_error() != 0)
    return platform::current_interruption().what();
  if (summary.stop_signal != 0 && summary.interrupted == 0)
    return platform::Interrupted(summary.stop_signal).what();
  return {};
}

std::string JunitReport::render(const std::string& suite_name, const std::vector<CaseReport>& cases,
                                const RunSummary& summary, const RunFacts& facts,
                                std::string_view run_error) {
  pugi::xml_document document;
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";

  auto suites = document.append_child("testsuites");
  auto suite = suites.append_child("testsuite");
  suite.append_attribute("name") = xml_safe_text(suite_name).c_str();
  const bool run_failed = !run_error.empty();
  suite.append_attribute("tests") = cases.size() + (run_failed ? 1 : 0);
  suite.append_attribute("failures") = summary.failed;
  suite.append_attribute("errors") = summary.interrupted + (run_failed ? 1 : 0);
  suite.append_attribute("skipped") = summary.ignored;
  suite.append_attribute("time") = fmt::format("{:.3f}", summary.seconds).c_str();
  if (!facts.empty()) {
    auto properties = suite.append_child("properties");
    for (const auto& [key, text] : facts) {
      auto property = properties.append_child("property");
      property.append_attribute("name") = xml_safe_text(key).c_str();
      property.append_attribute("value") = xml_safe_text(text).c_str();
    }
  }

  for (const auto& report : cases) {
    auto testcase = suite.append_child("testcase");
    testcase.append_attribute("name") = xml_safe_text(report.name).c_str();
    testcase.append_attribute("classname") = xml_safe_text(suite_name).c_str();
    testcase.append_attribute("time") = fmt::format("{:.3f}", report.seconds).c_str();
    if (report.outcome == Outcome::ignored) {
      auto skipped = testcase.append_child("skipped");
      if (!report.failure.message.empty())
        skipped.append_attribute("message") = xml_safe_text(report.failure.message).c_str();
    } else if (report.outcome == Outcome::failed || report.outcome == Outcome::interrupted) {
      // A case cut short by a stop signal did not fail on its own: JUnit
      // calls that an error.
      const bool failed = report.outcome == Outcome::failed;
      auto failure = testcase.append_child(failed ? "failure" : "error");
      failure.append_attribute("message") =
          xml_safe_text(elided(report.failure.message, kMessageLimit)).c_str();
      failure.append_attribute("type") = failed ? "failure" : "interrupted";
      CaseReport notes_and_failure = report;
      notes_and_failure.diagnosis.clear();
      failure.append_child(pugi::node_pcdata)
          .set_value(xml_safe_text(notes_and_failure.full_report()).c_str());
      // What the case recorded for diagnosis is the test's output.
      if (!report.diagnosis.empty()) {
        testcase.append_child("system-out")
            .append_child(pugi::node_pcdata)
            .set_value(xml_safe_text(report.diagnosis).c_str());
      }
    }
  }
  if (run_failed) {
    // The run failed with no case to blame: a testcase of its own, so that
    // every consumer that counts errors goes red.
    auto testcase = suite.append_child("testcase");
    testcase.append_attribute("name") = "(run)";
    testcase.append_attribute("classname") = xml_safe_text(suite_name).c_str();
    testcase.append_attribute("time") = fmt::format("{:.3f}", summary.seconds).c_str();
    auto error = testcase.append_child("error");
    error.append_attribute("message") = xml_safe_text(run_error).c_str();
    error.append_attribute("type") = "run";
  }
  std::ostringstream text;
  document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
  return text.str();
}

void JunitReport::suite_finished(const RunSummary& summary) {
  try {
    file_.commit(render(suite_name_, cases_, summary, facts_, run_failure(summary)));
    saved_ = true;
  } catch (const std::exception& failure) {
    error_ = fmt::format("cannot write JUnit report: {}", failure.what());
  }
}

}  // namespace runner
