/*
 * Runs version-remind in-process against scratch homes and checks three results together: the
 * returned status, the sentinel file's exact bytes and the diagnostic text. Tests of a refusal
 * with a sentinel already in place also check that its old content survives. Lock waiting time is
 * shortened through the context's limits, and the size tests build versions that land exactly on
 * the sentinel limit and just past it.
 */
#include "kiv/version_remind.h"

#include <sstream>
#include <string>
#include <vector>

#include "kiv/diagnostic.h"
#include "kiv/sentinel.h"
#include "kiv_tests/fixtures.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace kiv {
namespace {

struct RemindCase {
  std::string_view argument;
  int status;
  std::optional<std::string> sentinel;  // the file afterwards; none: absent
};

UNIT_TEST(version_remind_records_valid_versions_and_refuses_others) {
  const std::vector<RemindCase> cases = {
      {"1.10.9", kRemindRecorded, R"({"version":"1.10.9"})"},
      {"2.0.0-rc.1+build.7", kRemindRecorded, R"({"version":"2.0.0-rc.1+build.7"})"},
      {"not-a-version", kRemindRefused, std::nullopt},
      {"v1.2.3", kRemindRefused, std::nullopt},
      {"", kRemindRefused, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so a sentinel recorded by an earlier row cannot show up
    // where a refused row expects none.
    const auto temp = testkit::scratch_dir("kiv-test-");
    // A fresh home: kiv creates the directory on its first record.
    const auto context = testing::home_context(temp.path() / "qrx", "1.10.10");
    std::ostringstream diagnostics;
    CHECK_EQ(run_version_remind(context, c.argument, diagnostics), c.status, "'{}'", c.argument);
    CHECK_EQ(platform::read_file(sentinel_path(context)), c.sentinel, "'{}'", c.argument);
    const bool mentions_semver = diagnostics.str().find("semver") != std::string::npos;
    // Checked in both directions: a refusal must name semver and a recorded version must not.
    CHECK_EQ(mentions_semver, c.status == kRemindRefused, "'{}': {}", c.argument,
             diagnostics.str());
  }
}

// Going from 1.10.10 to 1.10.9 must succeed: the command records the version it is given even when
// the stored one is newer.
UNIT_TEST(version_remind_rolls_back_an_existing_sentinel) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto context = testing::home_context(home.path(), "1.10.10");
  platform::write_file(sentinel_path(context), R"({"version":"1.10.10"})");
  std::ostringstream diagnostics;
  CHECK_EQ(run_version_remind(context, "1.10.9", diagnostics), int{kRemindRecorded}, "status");
  CHECK_EQ(platform::read_file(sentinel_path(context)),
           std::optional<std::string>(R"({"version":"1.10.9"})"), "sentinel");
}

UNIT_TEST(version_remind_write_failure_is_refused_with_the_call) {
  const auto temp = testkit::scratch_dir("kiv-test-");
  // A regular file stands where the home directory should be, so creating the directory fails,
  // even for root, whom permission bits would not stop.
  platform::write_file(temp.path() / "home-is-a-file", "");
  const auto context = testing::home_context(temp.path() / "home-is-a-file", "1.10.10");
  std::ostringstream diagnostics;
  CHECK_EQ(run_version_remind(context, "1.10.9", diagnostics), int{kRemindRefused}, "status");
  CHECK_MSG(diagnostics.str().starts_with("kiv: version-remind: mkdir "), "got: {}",
            diagnostics.str());
}

UNIT_TEST(version_remind_gives_up_on_a_held_lock_with_a_clear_message) {
  const auto home = testkit::scratch_dir("kiv-test-");
  auto context = testing::home_context(home.path(), "1.10.10");
  context.limits.remind_lock = std::chrono::milliseconds(40);  // the program waits 10 s
  platform::write_file(sentinel_path(context), R"({"version":"1.10.10"})");
  // `holder` must live until the end of the test, since its lock is what the run waits for. The
  // lock therefore has to exclude a second taker within the same process too.
  const auto holder = lock_sentinel(context, std::chrono::milliseconds(0));
  CHECK(holder.has_value());
  std::ostringstream diagnostics;
  CHECK_EQ(run_version_remind(context, "1.10.9", diagnostics), int{kRemindRefused}, "status");
  CHECK_EQ(diagnostics.str(),
           "kiv: version-remind: another kiv process held " + sentinel_lock_path(context).string() +
               " for 40 ms; nothing recorded, try again\n",
           "message");
  CHECK_EQ(platform::read_file(sentinel_path(context)),
           std::optional<std::string>(R"({"version":"1.10.10"})"), "sentinel");
}

UNIT_TEST(version_remind_cuts_a_long_argument_in_its_message) {
  const auto home = testkit::scratch_dir("kiv-test-");
  std::ostringstream diagnostics;
  // 128 * 1024 digits are 131072 bytes; the "v" put in front makes the 131073 that the message
  // must report while quoting only part of the argument.
  const std::string huge(128 * 1024, '9');
  CHECK_EQ(
      run_version_remind(testing::home_context(home.path(), "1.10.10"), "v" + huge, diagnostics),
      int{kRemindRefused}, "status");
  CHECK_MSG(diagnostics.str().size() < 400, "{} bytes of diagnostics", diagnostics.str().size());
  CHECK_MSG(diagnostics.str().find("(131073 bytes)") != std::string::npos &&
                diagnostics.str().find("semver") != std::string::npos,
            "got: {}", diagnostics.str());
}

// "1.10.9-a.a...a" with `identifiers` pre-release identifiers.
std::string long_version(std::size_t identifiers) {
  // The start is 8 characters and each further identifier adds 2, so n identifiers give 2n + 6
  // characters for n of at least 1.
  std::string version = "1.10.9-a";
  for (std::size_t i = 1; i < identifiers; ++i) version += ".a";
  return version;
}

UNIT_TEST(version_remind_refuses_a_version_the_hook_could_not_read_back) {
  // {"version":""} around the version: 14 bytes.
  const auto largest = long_version((kSentinelLimit - 14 - 7) / 2 + 1);
  CHECK_EQ(sentinel_text(*parse_version(largest)).size(), kSentinelLimit, "the largest fits");
  // One identifier more gives 65524 characters and a sentinel of 65538 bytes, the size the refusal
  // must name. The length moves in steps of 2, so 65537 cannot be reached this way.
  const auto one_more = long_version((kSentinelLimit - 14 - 7) / 2 + 2);
  {
    const auto home = testkit::scratch_dir("kiv-test-");
    const auto context = testing::home_context(home.path(), "1.10.10");
    std::ostringstream diagnostics;
    CHECK_EQ(run_version_remind(context, largest, diagnostics), int{kRemindRecorded}, "largest");
    const auto reading = load_sentinel(sentinel_path(context));
    // The state is tested first, so the version is dereferenced only when one was recorded.
    CHECK_MSG(reading.state == SentinelState::recorded && to_string(*reading.version) == largest,
              "the hook reads it back: {}", reading.problem);
  }
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto context = testing::home_context(home.path(), "1.10.10");
  // An existing sentinel lets the last check tell "nothing recorded" from a file that was emptied,
  // removed or partly written.
  platform::write_file(sentinel_path(context), R"({"version":"1.10.10"})");
  std::ostringstream diagnostics;
  CHECK_EQ(run_version_remind(context, one_more, diagnostics), int{kRemindRefused}, "one more");
  // Only the end is compared, because the message quotes the version before it.
  CHECK_MSG(diagnostics.str().ends_with("' would make a sentinel of 65538 bytes, over its limit "
                                        "of 64 KiB; nothing recorded\n"),
            "names the limit: {}", excerpt(diagnostics.str(), 400));
  CHECK_EQ(platform::read_file(sentinel_path(context)),
           std::optional<std::string>(R"({"version":"1.10.10"})"), "sentinel untouched");
}

UNIT_TEST(version_remind_renews_the_write_id_so_a_replay_is_a_new_write) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto context = testing::home_context(home.path(), "1.10.10");
  std::ostringstream diagnostics;
  CHECK_EQ(run_version_remind(context, "1.10.9", diagnostics), int{kRemindRecorded}, "first");
  // Taken before the second run, which records the same version again: the file's text cannot tell
  // the two writes apart, only the id can.
  const auto first = read_sentinel_write_id(sentinel_path(context));
  CHECK_EQ(run_version_remind(context, "1.10.9", diagnostics), int{kRemindRecorded}, "second");
  // Without the check for empty, a first id that could not be read would pass as different from
  // the second.
  CHECK_MSG(!first.empty() && read_sentinel_write_id(sentinel_path(context)) != first,
            "renewed: {}", first);
}

}  // namespace
}  // namespace kiv
