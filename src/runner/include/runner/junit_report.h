#pragma once
// A JUnit XML report of one run, for CI dashboards: one testsuite, one
// testcase per case, failures with their message and captured output.

#include <string>
#include <vector>

#include "platform/file_io.h"
#include "runner/reporter.h"

namespace runner {

/// Collects the run's results and writes them to a file when the run ends.
class JunitReport : public Reporter {
 public:
  /// Prepares `path` now, so that an unusable path is known before the run:
  /// the report is written beside it and renamed into place when the run
  /// ends (a killed run leaves the previous report), or written straight
  /// into a device or FIFO. The suite is named `suite_name`. Throws
  /// std::system_error ("open PATH: reason").
  JunitReport(std::string path, std::string suite_name);

  /// Keeps the run's facts for the report's properties.
  void suite_started(const RunStart& start) override { facts_ = start.facts; }
  /// Records the case; cases that never started are left out.
  void case_finished(const CaseReport& report) override;
  /// Writes the file; a failure is kept for error(), never thrown.
  void suite_finished(const RunSummary& summary) override;

  /// True once the file was written.
  bool saved() const { return saved_; }
  /// Why writing failed ("cannot write JUnit report: write PATH: reason").
  const std::string& error() const { return error_; }

  /// The XML document for `cases` and `summary`, as text; a `run_error`
  /// that is not empty adds a testcase "(run)" with an error of that message.
  static std::string render(const std::string& suite_name, const std::vector<CaseReport>& cases,
                            const RunSummary& summary, const RunFacts& facts = {},
                            std::string_view run_error = {});

 private:
  std::string path_;
  platform::FileReplacement file_;
  std::string suite_name_;
  std::vector<CaseReport> cases_;
  RunFacts facts_;
  bool saved_ = false;
  std::string error_;
};

/// Why the run failed when no case is to blame: no case matched under
/// --no-tests=fail, the report could not be written to standard output, or
/// a stop signal came while no case ran; empty otherwise.
std::string run_failure(const RunSummary& summary);

/// `bytes` made safe for an XML 1.0 document: invalid UTF-8 becomes U+FFFD
/// and characters XML cannot carry even escaped become visible \u{XX} escapes.
std::string xml_safe_text(std::string_view bytes);

}  // namespace runner
