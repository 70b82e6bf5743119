// --diagnose checked from outside: a failed case's report gains an account
// of each kiv run between its notes and its failure message, in every
// format, and its test home is kept; passing cases and runs without the
// switch are untouched.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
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

// A kiv that queues the right block in the wrong perch's spool, says so on
// stderr and advances the sentinel: the emission cases fail, others pass.
Plan misdirected_hook() {
  Plan plan = quiet_hook();
  plan.print(Stream::err, "kiv: queued the version change\n")
      .make_dir(perch_directory("elsewhere"))
      .enqueue("elsewhere", version_block("1.10.9", "1.10.10", 1))
      .write_sentinel(sentinel_for("1.10.10"));
  return plan;
}

// The home of the run that case `name` made, from the kept-home line of its report.
std::string kept_home(std::string_view report) {
  constexpr std::string_view kKept = "test home kept: ";
  const std::size_t at = report.find(kKept);
  if (at == std::string_view::npos)
    return "";
  const std::size_t start = at + kKept.size();
  return std::string(report.substr(start, report.find('\n', start) - start));
}

UNIT_TEST(diagnose_accounts_for_each_kiv_run_of_a_failed_case_and_keeps_its_home) {
  for (const bool by_variable : {false, true}) {
    SuiteRequest request{.plan = misdirected_hook(), .junit = true};
    if (by_variable)
      request.environment = {{"VERSION_CHANGELOG_DIAGNOSE", "1"}};
    else
      request.arguments = {"--diagnose"};
    const SuiteOutcome run = run_suite(request);
    const auto failed = cases_with(run.report, "failed");
    CHECK_MSG(failed.contains("single_step_mismatch_emits_block") && !failed.empty(),
              "the emission cases fail: {}", fmt::join(failed, ", "));
    std::set<std::string> homes;
    for (const auto& name : failed) {
      const std::string& report = run.report.verdicts.at(name).report;
      const std::string home = kept_home(report);
      CHECK_MSG(!home.empty(), "{}: the report names the kept home: {}", name,
                report.substr(0, 3000));
      homes.insert(std::filesystem::path(home).filename().string());
      CHECK_MSG(
          report.find("kiv run: kiv ") != std::string::npos &&
              report.find(fmt::format("  home after the run, {}:\n", home)) != std::string::npos,
          "{}: an account of its kiv run:\n{}", name, report.substr(0, 3000));
      // The account comes before the failure message, which is unchanged.
      const CaseVerdict& verdict = run.report.verdicts.at(name);
      CHECK_MSG(verdict.place && verdict.failure.find("test home kept: ") != std::string::npos,
                "{}: order", name);
    }
    // One account in full.
    const std::string& report = run.report.verdicts.at("single_step_mismatch_emits_block").report;
    const std::string home = kept_home(report);
    for (const std::string& part :
         {std::string("kiv run: kiv hook-idle subprocess\n"),
          fmt::format("  command: {} hook-idle\n", run.kiv_bin.string()),
          fmt::format("  environment set: HOME={0} QRX_HOME={0} QRX_OVERRIDE_PKG_VERSION=1.10.10 "
                      "QRX_TRAMPOLINE_GUARD=1 USERPROFILE={0} ZEDODE_PLUGIN_ROOT={0}\n",
                      home),
          std::string("  environment removed: KIV_ECHO_COMMUNE KIV_HANDOFF_CHILD KIV_SESSION_ID "
                      "KIV_SKIP_RESUME\n"),
          std::string("  stdin: \"{\\\"session_id\\\":\\\"test-session\\\"}\"\n"),
          std::string("  ended: exit status: 0 after "),
          std::string("  stderr (31 bytes):\n    kiv: queued the version change\n"),
          fmt::format("  home after the run, {}:\n", home),
          std::string("    kivery/test-kiv/info.json  "),
          std::string("  sentinel: \"{\\\"version\\\":\\\"1.10.10\\\"}\"\n"),
          std::string("  kivery/elsewhere/spool.db: 1 row in messages\n    id 1, from_id "
                      "\"version-change\", body 444 bytes: <qrx-version-changelog>\n"),
          fmt::format("test home kept: {}\nversion-change message must be in spool\n", home)}) {
      CHECK_MSG(report.find(part) != std::string::npos, "the report lacks {}:\n{}",
                runner::quoted(part), report.substr(0, 4000));
    }
    // Exactly the failed cases' homes are left (run_suite removes them since).
    const std::set<std::string> left(run.leftovers.begin(), run.leftovers.end());
    CHECK_EQ(left, homes, "homes left in TMPDIR");
    CHECK_MSG(run.junit.find("<system-out>kiv run: kiv hook-idle subprocess") != std::string::npos,
              "the account is the JUnit case's output");
  }
}

UNIT_TEST(without_diagnose_a_failed_case_reports_as_before_and_leaves_nothing) {
  const SuiteOutcome run = run_case("single_step_mismatch_emits_block", misdirected_hook());
  const auto why = mismatch(run, "single_step_mismatch_emits_block",
                            fails("version-change message must be in spool"));
  CHECK_MSG(!why, "{}", *why);
  CHECK_EQ(run.report.verdicts.at("single_step_mismatch_emits_block").report.find("kiv run:"),
           std::string::npos, "no account without the switch");
  CHECK_MSG(run.leftovers.empty(), "TMPDIR holds {}", fmt::join(run.leftovers, ", "));
  CHECK_MSG(run.junit.empty(), "no JUnit report was asked for");
}

UNIT_TEST(diagnose_elides_kiv_output_past_the_report_limit) {
  // 200 KiB on each stream: each is shown as 64 KiB at most, and the
  // whole report stays within a few such values.
  Plan plan = quiet_hook();
  plan.print(Stream::err, "e", 200 * 1024).print(Stream::out, "o", 200 * 1024);
  const SuiteOutcome run =
      run_suite({.arguments = {"--diagnose", "--exact", "first_install_silent_writes_sentinel"},
                 .plan = plan});
  const std::string& report = run.report.verdicts.at("first_install_silent_writes_sentinel").report;
  CHECK_MSG(report.find("  stderr (204800 bytes):\n") != std::string::npos &&
                report.find("  stdout (204800 bytes):\n") != std::string::npos,
            "both streams are in the account");
  CHECK_EQ(std::count(report.begin(), report.end(), '\n') > 0, true, "a report");
  std::size_t elisions = 0;
  for (std::size_t at = report.find("139328 bytes elided"); at != std::string::npos;
       at = report.find("139328 bytes elided", at + 1)) {
    ++elisions;
  }
  CHECK_EQ(elisions, std::size_t{4}, "two values in the account, two in the failure message");
  CHECK_MSG(report.size() <= 5 * 65536, "report of {} bytes", report.size());
}

}  // namespace
