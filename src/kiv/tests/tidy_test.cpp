/*
 * Lays out files in scratch directories under names that carry a process id, runs the tidying and
 * compares what is left on disk. One id belongs to a child that has ended and been reaped, the
 * other to the test process itself, so the same naming is tried with a dead and a living writer.
 * The link test calls the single-directory removal directly and keeps the link's target in a
 * second scratch directory.
 */
#include "kiv/tidy.h"

#include <algorithm>
#include <string>
#include <vector>

#include "kiv/sentinel.h"
#include "kiv/spool.h"
#include "kiv_tests/fixtures.h"
#include "kiv_tests/test_system.h"
#include "platform/file_io.h"
#include "platform/process_id.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace kiv {
namespace {

// Sorted because directory_iterator gives entries in no specified order.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct TidyCase {
  std::string name;
  bool removed;
};

UNIT_TEST(tidy_removes_only_our_temporaries_of_dead_writers) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto perch = testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  const std::string dead = std::to_string(testing::dead_process_id());
  const std::string alive = std::to_string(platform::current_process_id());
  const std::string sentinel_temp = platform::atomic_write_prefix(kSentinelFileName);
  const std::string staging = spool_staging_prefix();
  // The kept rows each miss one condition. With a dead id of 4321, "4321" ends where a '-' is
  // required, "x4321-1" has no digit at the front, and ".other.tmp-4321-1" has another prefix.
  const std::vector<TidyCase> in_home = {
      {sentinel_temp + dead + "-123", true},
      {sentinel_temp + alive + "-123", false},
      {sentinel_temp + dead, false},  // not our naming: no '-' after the id
      {sentinel_temp + "x" + dead + "-1", false},
      {".other.tmp-" + dead + "-1", false},
      {std::string(kSentinelFileName), false},
  };
  // Only the '-' right after the id is required, so "-77-journal" matches just as "-77" does.
  const std::vector<TidyCase> in_perch = {
      {staging + dead + "-77", true},
      {staging + dead + "-77-journal", true},
      {staging + alive + "-77", false},
      {"spool.db", false},
  };
  for (const auto& c : in_home) platform::write_file(home.path() / c.name, "x");
  for (const auto& c : in_perch) platform::write_file(perch / c.name, "x");

  const auto problems = tidy_after_dead_runs(testing::home_context(home.path(), "1.10.10"));

  CHECK_MSG(problems.empty(), "problems: {}", problems.empty() ? "" : problems.front());
  for (const auto& [cases, directory] : {std::pair{&in_home, home.path()}, {&in_perch, perch}}) {
    for (const auto& c : *cases) {
      CHECK_EQ(platform::path_exists(directory / c.name), !c.removed, "{} in {}", c.name,
               directory.string());
    }
  }
}

UNIT_TEST(tidy_removes_a_link_of_our_naming_but_not_its_target) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto outside = testkit::scratch_dir("kiv-test-");
  const auto target = outside.path() / "precious";
  platform::write_file(target, "keep me");
  const auto link = home.path() / (platform::atomic_write_prefix(kSentinelFileName) +
                                   std::to_string(testing::dead_process_id()) + "-1");
  testing::make_symlink(target, link);
  CHECK(remove_files_of_dead_writers(home.path(), platform::atomic_write_prefix(kSentinelFileName))
            .empty());
  // The listing shows directory entries themselves, so a link left behind would be seen even if
  // its target had been deleted.
  CHECK_MSG(names_in(home.path()).empty(), "the link must be gone");
  CHECK_EQ(platform::read_file(target), std::optional<std::string>("keep me"), "target bytes");
}

}  // namespace
}  // namespace kiv
