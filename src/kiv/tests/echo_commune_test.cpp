/*
 * Checks when spawn_echo_commune_if_live leaves kCompanionMarker in the companion's directory, and
 * what it refuses to touch. The perch "p" has its companion beside it as "p-psyche"; the tests lay
 * both out with add_perch in scratch directories, make the call, then look at the files as well as
 * at the signal or error. The link tests keep the link's target in a second scratch directory, so
 * that a write through the link would show there.
 */
#include "kiv/echo_commune.h"

#include <string>
#include <system_error>
#include <vector>

#include "kiv_tests/fixtures.h"
#include "kiv_tests/test_system.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace kiv {
namespace {

struct CommuneCase {
  std::string_view name;
  std::string_view mode;
  bool with_companion;
  CommuneSignal expected;
};

UNIT_TEST(echo_commune_marks_only_the_companion_of_a_live_perch) {
  const std::vector<CommuneCase> cases = {
      {"live with companion", "live", true, CommuneSignal::signalled},
      {"live alone", "live", false, CommuneSignal::no_companion},
      {"listener with companion", "listen", true, CommuneSignal::not_live},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so that no marker of an earlier case is found by a later one.
    const auto home = testkit::scratch_dir("kiv-test-");
    const auto directory = testing::add_perch(home.path(), "p", "s", c.mode);
    // Spelled out rather than taken from add_perch, because the marker is also looked for when no
    // companion was laid out.
    const auto companion = home.path() / "kivery" / "p-psyche";
    if (c.with_companion)
      testing::add_perch(home.path(), "p-psyche", "s-psyche", "psyche");
    const auto signal = spawn_echo_commune_if_live(
        Perch{.id = "p", .directory = directory, .mode = std::string(c.mode)});
    CHECK_MSG(signal == c.expected, "{}", c.name);
    // The marker must exist exactly when the call reports signalled: in the first case, not in the
    // other two.
    CHECK_EQ(platform::path_exists(companion / kCompanionMarker),
             c.expected == CommuneSignal::signalled, "companion marker, {}", c.name);
    CHECK_MSG(!platform::path_exists(directory / kCompanionMarker), "own marker, {}", c.name);
  }
}

UNIT_TEST(echo_commune_marker_never_truncates_nor_follows_a_link) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto outside = testkit::scratch_dir("kiv-test-");
  const auto live = testing::add_perch(home.path(), "p", "s", "live");
  const auto companion = testing::add_perch(home.path(), "p-psyche", "s-psyche", "psyche");
  const Perch perch{.id = "p", .directory = live, .mode = "live"};
  platform::write_file(companion / kCompanionMarker, "left by the companion");
  CHECK_MSG(spawn_echo_commune_if_live(perch) == CommuneSignal::signalled, "signalled");
  CHECK_EQ(platform::read_file(companion / kCompanionMarker),
           std::optional<std::string>("left by the companion"),
           "an existing marker keeps its bytes");

  // The regular marker has to go first, since a link cannot be made under a name that exists.
  std::filesystem::remove(companion / kCompanionMarker);
  platform::write_file(outside.path() / "precious", "outside bytes");
  testing::make_symlink(outside.path() / "precious", companion / kCompanionMarker);
  // Only std::system_error counts as the refusal; an exception of an unrelated type leaves the
  // test.
  try {
    spawn_echo_commune_if_live(perch);
    runner::fail("a marker that is a link must be refused");
  } catch (const std::system_error& error) {
    CHECK_MSG(std::string_view(error.what()).find("(a symbolic link, not followed)") !=
                  std::string_view::npos,
              "got: {}", error.what());
  }
  // The error alone is not enough: an open that followed the link and truncated could have emptied
  // the target before failing.
  CHECK_EQ(platform::read_file(outside.path() / "precious"),
           std::optional<std::string>("outside bytes"), "the link's target keeps its bytes");
}

// The message of what spawn_echo_commune_if_live threw; "(no error)" if nothing.
std::string error_of_signal(const Perch& perch) {
  try {
    spawn_echo_commune_if_live(perch);
  } catch (const std::exception& error) {
    return error.what();
  }
  // Differs from both messages the tests expect, so a call that refuses nothing fails them.
  return "(no error)";
}

UNIT_TEST(echo_commune_refuses_a_companion_that_is_a_link_and_names_it) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto outside = testkit::scratch_dir("kiv-test-");
  const auto live = testing::add_perch(home.path(), "p", "s", "live");
  // A complete perch with the companion's session, so that the link leading to it is what the call
  // has to refuse.
  const auto elsewhere = testing::add_perch(outside.path(), "x", "s-psyche", "psyche");
  const auto link = home.path() / "kivery" / "p-psyche";
  testing::make_directory_symlink(elsewhere, link);
  CHECK_EQ(error_of_signal(Perch{.id = "p", .directory = live, .mode = "live"}),
           "companion directory " + link.string() + " is a symbolic link, not followed; no nudge",
           "the link is named");
  CHECK_MSG(!platform::path_exists(elsewhere / kCompanionMarker), "nothing written outside");
}

UNIT_TEST(echo_commune_never_touches_a_marker_that_is_a_hard_link) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto outside = testkit::scratch_dir("kiv-test-");
  const auto live = testing::add_perch(home.path(), "p", "s", "live");
  const auto companion = testing::add_perch(home.path(), "p-psyche", "s-psyche", "psyche");
  const auto precious = outside.path() / "precious";
  platform::write_file(precious, "outside bytes");
  // A year ago, in whole seconds: a time every file system can hold.
  const auto long_ago =
      std::chrono::floor<std::chrono::seconds>(std::filesystem::file_time_type::clock::now()) -
      std::chrono::hours(24 * 365);
  // Both names share one inode, so touching the marker would move this time too.
  std::filesystem::last_write_time(precious, long_ago);
  std::filesystem::create_hard_link(precious, companion / kCompanionMarker);
  const auto error = error_of_signal(Perch{.id = "p", .directory = live, .mode = "live"});
  // The 2 names are `precious` and the marker; text after this prefix is left open.
  CHECK_MSG(error.starts_with("refused " + (companion / kCompanionMarker).string() +
                              ": a hard link (2 names for one file)"),
            "got: {}", error);
  CHECK_EQ(platform::read_file(precious), std::optional<std::string>("outside bytes"), "bytes");
  // Equal bytes would not reveal a mere update of the times, but a year-old time that has moved
  // does.
  CHECK_MSG(std::filesystem::last_write_time(precious) == long_ago,
            "the outside file's times were touched");
}

}  // namespace
}  // namespace kiv
