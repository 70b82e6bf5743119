// The floor under the suite's wall time: its seventeen kiv runs, each with
// the work its case's frame cannot leave out done inline (a test home made,
// its fixtures laid out by the test kit, kiv run to its end with its payload
// and environment and its output captured, the home removed at the run's
// end), and nothing else: no runner, no lock, no probes of what kiv left.
//   floor_loop KIV
// Exits 0 when every run ended with the exit status its case expects, 1
// naming the first that did not (or what failed), 2 on a usage error.

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/subprocess.h"
#include "platform/temp_dir.h"
#include "testkit/kiv_home.h"
#include "testkit/removal_words.h"
#include "testkit/shared_texts.h"

namespace {

constexpr std::string_view kPayload = R"({"session_id":"test-session"})";

// Which subcommand a run makes, and with which argument.
enum class Subcommand { hook_idle, version_remind };

// One kiv run of the suite: the home its case lays out and how kiv is run.
struct Run {
  std::string_view case_name;
  testkit::HomeLayout layout;
  Subcommand subcommand = Subcommand::hook_idle;
  std::optional<std::string> argument = std::nullopt;  // version-remind's
  std::string_view payload = kPayload;                 // hook-idle's stdin
  std::optional<std::string_view> version = testkit::kInstalledVersion;
  bool echo_commune = false;  // KIV_ECHO_COMMUNE=1 for the run
  int exit_code = 0;
};

testkit::HomeLayout perch_home(std::optional<std::string> sentinel) {
  return {.perches = {"test-kiv"},
          .changelog = testkit::kFixtureChangelog,
          .sentinel = std::move(sentinel)};
}

std::string older() {
  return testkit::sentinel_text("1.10.9");
}

// The suite's runs, in the order its cases are declared.
std::vector<Run> suite_runs() {
  constexpr std::string_view kOneEntryChangelog =
      "# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n";
  std::vector<Run> runs = {
      {.case_name = "first_install", .layout = perch_home(std::nullopt)},
      {.case_name = "single_step", .layout = perch_home(older())},
      {.case_name = "multi_step", .layout = perch_home(testkit::sentinel_text("1.10.5"))},
      {.case_name = "sentinel_equal", .layout = perch_home(std::string(testkit::kCurrentSentinel))},
      {.case_name = "echo_commune_guard", .layout = perch_home(older()), .echo_commune = true},
      {.case_name = "no_perch",
       .layout = {.changelog = testkit::kFixtureChangelog, .sentinel = older()},
       .payload = "{}"},
      {.case_name = "stop_hook_active",
       .layout = perch_home(older()),
       .payload = R"({"session_id":"test-session","stop_hook_active":true})"},
      {.case_name = "remind_rollback",
       .layout = {.sentinel = std::string(testkit::kCurrentSentinel)},
       .subcommand = Subcommand::version_remind,
       .argument = "1.10.9"},
      {.case_name = "remind_missing_arg",
       .layout = {},
       .subcommand = Subcommand::version_remind,
       .version = std::nullopt,
       .exit_code = 2},
      {.case_name = "remind_non_semver",
       .layout = {},
       .subcommand = Subcommand::version_remind,
       .argument = "not-a-version",
       .version = std::nullopt,
       .exit_code = 1},
      {.case_name = "malformed_json_version",
       .layout = perch_home(R"json({"version":"$(echo pwned)"})json")},
      {.case_name = "malformed_not_json", .layout = perch_home("not-json-at-all-just-garbage")},
      {.case_name = "block_reason",
       .layout = {.perches = {"reference-perch"},
                  .changelog = testkit::kFixtureChangelog,
                  .sentinel = older()}},
      {.case_name = "echo_commune_does_not_spawn",
       .layout = {.live_perches = {"test-live"},
                  .changelog = testkit::kFixtureChangelog,
                  .sentinel = older()},
       .payload = R"({"session_id":"test-session-live"})"},
      {.case_name = "no_stdout_on_mismatch", .layout = perch_home(older())},
      {.case_name = "self_perch_spool", .layout = perch_home(older())},
      {.case_name = "step_count_floor",
       .layout = {.perches = {"test-kiv"}, .changelog = kOneEntryChangelog, .sentinel = older()}},
  };
  return runs;
}

// This process's environment with `changes` made: each NAME=value set (or,
// without '=', NAME removed), as a case's command changes what it inherits.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> environment;
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (const auto& entry : platform::current_environment()) {
    bool changed = false;
    for (const auto& change : changes) changed = changed || name_of(change) == name_of(entry);
    if (!changed)
      environment.push_back(entry);
  }
  for (const auto& change : changes) {
    if (change.find('=') != std::string::npos)
      environment.push_back(change);
  }
  return environment;
}

// What starts `run`'s kiv for `home`.
platform::ChildSpec launch_of(const Run& run, const std::string& kiv, const std::string& home) {
  std::vector<std::string> changes = {"QRX_HOME=" + home, "ZEDODE_PLUGIN_ROOT=" + home,
                                      "HOME=" + home, "USERPROFILE=" + home,
                                      "QRX_TRAMPOLINE_GUARD=1"};
  changes.push_back(run.version ? "QRX_OVERRIDE_PKG_VERSION=" + std::string(*run.version)
                                : "QRX_OVERRIDE_PKG_VERSION");
  if (run.subcommand == Subcommand::version_remind) {
    std::vector<std::string> arguments = {"version-remind"};
    if (run.argument)
      arguments.push_back(*run.argument);
    return {.program = kiv,
            .arguments = std::move(arguments),
            .environment = environment_with(changes),
            .input = std::nullopt};
  }
  for (const char* name : {"KIV_SESSION_ID", "KIV_HANDOFF_CHILD", "KIV_SKIP_RESUME"})
    changes.emplace_back(name);
  changes.emplace_back(run.echo_commune ? "KIV_ECHO_COMMUNE=1" : "KIV_ECHO_COMMUNE");
  return {.program = kiv,
          .arguments = {"hook-idle"},
          .environment = environment_with(changes),
          .input = std::string(run.payload)};
}

// Makes a home for `run`, lays it out, runs kiv in it and removes it. Returns
// why the run did not end as its case expects, or none.
std::optional<std::string> make(const Run& run, const std::string& kiv) {
  const platform::TempDir home = testkit::temp_dir("version_changelog-");
  testkit::lay_out_home(home.path(), run.layout);
  const auto result = platform::run_child(launch_of(run, kiv, platform::path_text(home.path())));
  if (result.status.code() == run.exit_code)
    return std::nullopt;
  return std::string(run.case_name) + ": kiv ended with " + result.status.describe() +
         ", expected exit status " + std::to_string(run.exit_code) + "; stderr: " + result.err;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: floor_loop KIV\n";
    return 2;
  }
  const std::string kiv = argv[1];
  try {
    for (const Run& run : suite_runs()) {
      if (const auto problem = make(run, kiv)) {
        std::cerr << "floor_loop: " << *problem << '\n';
        return 1;
      }
    }
  } catch (const std::exception& failure) {
    std::cerr << "floor_loop: " << failure.what() << '\n';
    return 1;
  }
  return 0;
}
