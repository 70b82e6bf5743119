// Removing a test home after kiv left it hostile, checked from outside: a
// tree deeper than any stack, few descriptors, a mount on the home itself,
// directories kiv closed to their own user, a home moved away and replaced
// by a link. Whatever can be removed is; what cannot is named in the case's
// report in every format and fails the run; nothing outside is touched.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/file_io.h"
#include "platform/mount_identity.h"
#include "platform/system_error.h"
#include "platform/temp_dir.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"
#include "verdicts/double_plan.h"
#include "verdicts/expectation.h"
#include "verdicts/outcome_checks.h"
#include "verdicts/suite_run.h"

namespace {

namespace fs = std::filesystem;
using namespace verdicts;

// A case whose checks read nothing in the home: the refusal of a
// version-remind without its argument. Its hostile steps are the only
// thing that can fail it.
constexpr std::string_view kCase = "version_remind_missing_arg_exits_nonzero";

// A correct refusal after `hostile`, the steps that leave the home hostile.
Plan refusal_after(const Plan& hostile) {
  Plan plan = hostile;
  return plan.print(Stream::err, "error: a version is required\n").exit_with(2);
}

constexpr std::size_t kDeepTree = 100'000;

// What the suite says of a home it left behind, and why.
std::string left_behind(std::string_view home, std::string_view reason) {
  return fmt::format("test home {} is left behind: {}", home, reason);
}

// The JUnit failure message of case `name` in `run`.
std::string junit_failure(const SuiteOutcome& run, std::string_view name) {
  pugi::xml_document document;
  CHECK_MSG(document.load_string(run.junit.c_str()), "JUnit report: {}", run.junit);
  for (const auto testcase : document.child("testsuites").child("testsuite").children("testcase")) {
    if (testcase.attribute("name").as_string() == name)
      return testcase.child("failure").attribute("message").as_string();
  }
  return "(no testcase " + std::string(name) + ")";
}

// The case failed with exactly `message` (no check failed: the home did),
// said so in JSON and JUnit, and the run failed.
void check_named_leftover(const SuiteOutcome& run, const std::string& message) {
  CHECK_EQ(run.status.describe(), exited(1), "the run fails; {}", describe(run));
  CHECK_EQ(run.report.verdicts.count(std::string(kCase)), std::size_t{1}, "a verdict; {}",
           describe(run));
  const CaseVerdict& verdict = run.report.verdicts.at(std::string(kCase));
  CHECK_EQ(verdict.event, "failed", "the case's event; {}", describe(run));
  CHECK_EQ(verdict.report, message, "the case's JSON report");
  CHECK_EQ(junit_failure(run, kCase), message, "the case's JUnit failure");
}

// ---------------------------------------------------------------------------
// Deep trees, few descriptors

UNIT_TEST(a_home_100000_directories_deep_is_removed_under_64_descriptors) {
  // Sanitizer runtimes want descriptors of their own, but 64 leave room.
  const SuiteOutcome run = run_suite(
      {.arguments = {"--exact", std::string(kCase)},
       .plan = refusal_after(Plan().make_deep_tree(fmt::format("{}/deep", kHome), kDeepTree)),
       .junit = true,
       .confinement = {.open_files = 64}});
  CHECK_EQ(run.status.describe(), exited(0), "the case passes; {}", describe(run));
  CHECK_EQ(run.report.verdicts.at(std::string(kCase)).event, "ok", "the case; {}", describe(run));
  CHECK_EQ(run.err, kiv_under_test_lines(run), "nothing else on stderr");
  check_nothing_outlived(run);
}

UNIT_TEST(diagnose_lists_a_deep_home_to_a_bounded_depth_and_says_what_it_cut) {
  // The case fails (no sentinel), so --diagnose lists its home and keeps it.
  const SuiteOutcome run =
      run_suite({.arguments = {"--exact", "first_install_silent_writes_sentinel", "--diagnose"},
                 .plan = quiet_hook().make_deep_tree(fmt::format("{}/deep", kHome), kDeepTree)});
  CHECK_EQ(run.status.describe(), exited(1), "the case fails; {}", describe(run));
  const std::string& report = run.report.verdicts.at("first_install_silent_writes_sentinel").report;
  // 32 levels below the home are listed: deep/ and 31 of its d/.
  std::string deepest = "\n    deep/";
  for (int level = 1; level < 32; ++level) deepest += "d/";
  CHECK_MSG(report.find(deepest + "\n") != std::string::npos, "32 levels listed: {}",
            report.substr(0, 6000));
  CHECK_MSG(report.find(deepest + "d/") == std::string::npos, "no deeper: {}",
            report.substr(0, 6000));
  CHECK_MSG(report.find("\n    (cut: 1 directory at the listing's depth limit of 32 levels not "
                        "entered)\n  sentinel: (no regular file)\n") != std::string::npos,
            "the cut is said before the sentinel: {}", report.substr(0, 6000));
  check_no_process_left(run);
}

// ---------------------------------------------------------------------------
// A mount on the home itself

// Undoes the mount the run left on its home and removes what the harness
// could not remove because of it (the run's scratch directory, two levels
// above the home); made before any check can fail.
class UnmountAfter {
 public:
  UnmountAfter(std::optional<std::string> home, fs::path victim)
      : home_(std::move(home)), victim_(std::move(victim)) {}
  UnmountAfter(const UnmountAfter&) = delete;
  UnmountAfter& operator=(const UnmountAfter&) = delete;
  ~UnmountAfter() {
    if (!home_)
      return;
    ::umount2(home_->c_str(), MNT_DETACH);
    // Only once the victim is no longer seen there: then nothing below lies outside.
    std::error_code ignored;
    if (!fs::equivalent(*home_, victim_, ignored))
      (void)platform::remove_tree_on_one_file_system(fs::path(*home_).parent_path().parent_path());
  }

 private:
  std::optional<std::string> home_;
  fs::path victim_;
};

UNIT_TEST(a_mount_on_the_home_is_never_descended_into_and_is_named) {
  if (::geteuid() != 0)
    runner::skip("a bind mount needs root");
  // The harness's own cleanup removes the run's TMPDIR before the test can
  // unmount; a build that cannot tell a bind mount of the same file system
  // apart would empty the mounted directory there.
  if (platform::kSameFileSystemMounts == platform::SameFileSystemMounts::not_told_apart)
    runner::skip(
        "this build tells mounts apart by device number only (the POSIX fallback): the test's "
        "own cleanup of the run's TMPDIR would descend into the mount; the unit test of the "
        "remover covers this build");
  const auto victim = testkit::scratch_dir("verdicts-victim-");
  fs::create_directories(victim / "sub");
  platform::write_file(victim / "keep.txt", "kept");
  platform::write_file(victim / "sub" / "keep.txt", "kept too");
  const SuiteOutcome run = run_suite(
      {.arguments = {"--exact", std::string(kCase)},
       .plan = refusal_after(Plan().bind_mount(victim.path().string(), std::string(kHome))),
       .junit = true});
  const UnmountAfter unmount(latest_home(run), victim.path());
  CHECK_EQ(platform::read_file(victim / "keep.txt"), std::optional<std::string>("kept"),
           "the mounted directory's file survives; {}", describe(run));
  CHECK_EQ(platform::read_file(victim / "sub" / "keep.txt"), std::optional<std::string>("kept too"),
           "and the one below it");
  const std::string home = runner::require(latest_home(run), "the double ran");
  check_named_leftover(
      run, left_behind(home, fmt::format("{} is now a mount point (something was mounted on it), "
                                         "left as it is with everything below it",
                                         home)));
  CHECK_EQ(run.leftovers, std::vector<std::string>({fs::path(home).filename().string()}),
           "only the home is left");
  check_no_process_left(run);
}

// ---------------------------------------------------------------------------
// A home moved away and replaced by a link

UNIT_TEST(a_home_replaced_by_a_link_names_the_link_and_where_the_home_went) {
  const auto outside = testkit::scratch_dir("verdicts-outside-");
  platform::write_file(outside / "keep.txt", "kept");
  const Plan hostile = Plan()
                           .rename(std::string(kHome), fmt::format("{}.old", kHome))
                           .make_symlink(outside.path().string(), std::string(kHome));
  const SuiteOutcome run = run_suite({.arguments = {"--exact", std::string(kCase)},
                                      .plan = refusal_after(hostile),
                                      .junit = true});
  CHECK_EQ(platform::read_file(outside / "keep.txt"), std::optional<std::string>("kept"),
           "the linked directory's file survives; {}", describe(run));
  const std::string home = runner::require(latest_home(run), "the double ran");
  check_named_leftover(
      run, left_behind(home, fmt::format("{0} is now a symbolic link to {1}, not the directory "
                                         "made there, left as it is; the directory made as {0} is "
                                         "now {0}.old, left as it is",
                                         home, outside.path().string())));
  std::vector<std::string> left = run.leftovers;
  std::sort(left.begin(), left.end());
  const std::string name = fs::path(home).filename().string();
  CHECK_EQ(left, std::vector<std::string>({name, name + ".old"}), "the link and the moved home");
  check_no_process_left(run);
}

// ---------------------------------------------------------------------------
// As an ordinary user: what the user can remove is removed, the rest named

// Makes `path` a directory owned by root with `mode`, which the confined
// user cannot change.
void make_root_directory(const fs::path& path, mode_t mode) {
  fs::create_directory(path);
  if (::chmod(path.c_str(), mode) != 0)
    throw platform::system_error("chmod " + path.string());
}

UNIT_TEST(as_an_ordinary_user_directories_kiv_closed_are_opened_and_removed) {
  if (const auto why = confinement_unavailable({.own_user = true}))
    runner::skip(*why);
  const std::string home(kHome);
  struct Row {
    std::string_view what;
    Plan hostile;
  };
  const std::vector<Row> rows{
      {"an empty directory of mode 000",
       Plan().make_dir(home + "/locked").set_mode(home + "/locked", 0)},
      {"a directory of mode 555 holding a file", Plan()
                                                     .make_dir(home + "/read-only")
                                                     .write_file(home + "/read-only/file", "x")
                                                     .set_mode(home + "/read-only", 0555)},
      {"directories of mode 000 and 300 holding a tree", Plan()
                                                             .make_dir(home + "/a/b/c")
                                                             .write_file(home + "/a/b/c/file", "x")
                                                             .set_mode(home + "/a/b/c", 0300)
                                                             .set_mode(home + "/a/b", 0)
                                                             .set_mode(home + "/a", 0)},
      {"the home itself of mode 000", Plan().write_file(home + "/file", "x").set_mode(home, 0)},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_suite({.arguments = {"--exact", std::string(kCase)},
                                        .plan = refusal_after(row.hostile),
                                        .junit = true,
                                        .confinement = {.own_user = true}});
    CHECK_EQ(run.status.describe(), exited(0), "[{}] the case passes; {}", row.what, describe(run));
    CHECK_EQ(run.err, kiv_under_test_lines(run), "[{}] nothing else on stderr", row.what);
    check_nothing_outlived(run);
  }
}

UNIT_TEST(as_an_ordinary_user_a_home_that_cannot_be_removed_is_named_in_every_format) {
  if (::geteuid() != 0)
    runner::skip("a directory the suite's user cannot remove is made of root's, which needs root");
  if (const auto why = confinement_unavailable({.own_user = true}))
    runner::skip(*why);
  // A directory of root's, sticky and open to all, holding a file of root's:
  // kiv may move it into its home, but that user can remove neither.
  // Beside the run's own scratch directory, so that the rename stays on one
  // file system and the run's user can reach it.
  const auto own = confined_scratch_dir();
  if (::chmod(own.path().c_str(), 0755) != 0)
    throw platform::system_error("chmod " + own.path().string());
  make_root_directory(own / "from", 0777);
  make_root_directory(own / "from" / "stuck", 01777);
  platform::write_file(own / "from" / "stuck" / "file", "root's");
  const std::string stuck = (own / "from" / "stuck").string();
  const Plan hostile = Plan().rename(stuck, fmt::format("{}/stuck", kHome));

  const SuiteOutcome run = run_suite({.arguments = {"--exact", std::string(kCase)},
                                      .plan = refusal_after(hostile),
                                      .junit = true,
                                      .confinement = {.own_user = true}});
  const std::string home = runner::require(latest_home(run), "the double ran");
  const std::string message =
      left_behind(home, fmt::format("unlinkat {}/stuck/file: Operation not permitted", home));
  check_named_leftover(run, message);
  CHECK_EQ(run.leftovers, std::vector<std::string>({fs::path(home).filename().string()}),
           "the home is left");
  check_no_process_left(run);

  // The closing summary of the pretty format names it as well.
  make_root_directory(own / "from" / "stuck", 01777);
  platform::write_file(own / "from" / "stuck" / "file", "root's");
  const SuiteOutcome pretty = run_suite({.arguments = {"--exact", std::string(kCase)},
                                         .plan = refusal_after(hostile),
                                         .format = ReportFormat::pretty,
                                         .confinement = {.own_user = true}});
  CHECK_EQ(pretty.status.describe(), exited(1), "the pretty run fails; {}", describe(pretty));
  const std::string pretty_home = runner::require(latest_home(pretty), "the double ran");
  const std::string summary = fmt::format(
      "\nfailures:\n\n---- {} ----\n{}\n\nfailures:\n    {}\n\ntest result: FAILED.", kCase,
      left_behind(pretty_home,
                  fmt::format("unlinkat {}/stuck/file: Operation not permitted", pretty_home)),
      kCase);
  CHECK_MSG(pretty.out.find(summary) != std::string::npos, "the closing summary: {}",
            describe(pretty));
}

}  // namespace
