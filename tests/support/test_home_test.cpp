/*
 * Follows a test home from creation to removal: where it lies, who may enter it, when it goes and
 * what its removal must leave alone. The last case covers the length limit that home_path_problem
 * sets for the temporary directory. TMPDIR belongs to the whole process, so the cases hold
 * env_lock throughout, either directly or through a UnitFrame, whose own home then serves as the
 * outer directory. Cases that watch a home disappear create it in an inner scope and keep a copy
 * of its path.
 */
#include "support/test_home.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "platform/entry_status.h"
#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "platform/temp_dir.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "support/symlinks.h"
#include "support/testdata/unit_frame.h"
#include "testkit/scoped_variable.h"

namespace {

namespace fs = std::filesystem;
using support::TestHome;
using support::testing::UnitFrame;
using testkit::ScopedVariable;

// Lays out nested content in `dir`: files, an empty directory, a deep tree.
void fill(const fs::path& dir) {
  // Removal later has to descend three levels to the last file and also take a directory with
  // nothing in it.
  fs::create_directories(dir / "kivery" / "perch" / "deeper");
  fs::create_directory(dir / "empty");
  platform::write_file(dir / "last-seen-version.json", "{}");
  platform::write_file(dir / "kivery" / "perch" / "deeper" / "spool.db", "data");
}

// `directory` without the separator that ends it on Windows (C:\Temp\ there),
// named as a path's parent is.
fs::path without_trailing_separator(const fs::path& directory) {
  // A path that ends in a separator has no filename, and its parent_path only drops that
  // separator: "/tmp/" gives "/tmp", while "/tmp" comes back as it is. A bare root stays a root.
  return directory.has_filename() ? directory : directory.parent_path();
}

UNIT_TEST(test_homes_are_unique_private_empty_and_in_the_temp_directory) {
  auto lock = support::env_lock.acquire();
  // TestHome can be neither copied nor moved, so the vector holds pointers. They also keep each
  // home at a fixed address while the vector grows, and all eight homes exist together until the
  // case ends.
  std::vector<std::unique_ptr<TestHome>> homes;
  std::set<fs::path> paths;
  for (int i = 0; i < 8; ++i) {
    homes.push_back(std::make_unique<TestHome>());
    const fs::path& path = homes.back()->path();
    CHECK_MSG(paths.insert(path).second, "home {} handed out twice", path.string());
    CHECK_MSG(path.is_absolute(), "absolute: {}", path.string());
    // The home's path has links already resolved, so the temporary directory goes through
    // canonical before the two are compared.
    CHECK_EQ(path.parent_path().string(),
             without_trailing_separator(fs::canonical(platform::temporary_directory())).string(),
             "parent of the home");
    CHECK_MSG(fs::is_directory(path) && fs::is_empty(path), "new and empty: {}", path.string());
    const auto info = platform::entry_status(path);
    CHECK_MSG(!info.error, "stat {}: {}", path.string(), info.error.message());
    // 0700 lets only the owner list, enter or change the home.
    if (platform::posix_file_system()) {
      CHECK_EQ(info.permissions, 0700u, "permissions of {}", path.string());
      CHECK_EQ(info.owner, platform::current_user_id(), "owner of {}", path.string());
    }
    // Comparing addresses as well as values shows that path() refers to one stored path and builds
    // no new one.
    CHECK_MSG(&homes.back()->path() == &path && homes.back()->path() == path,
              "the same path on every call");
  }
}

UNIT_TEST(test_home_honours_tmpdir) {
  UnitFrame outer;
  const auto tmpdir = outer.path() / "tmp";
  fs::create_directory(tmpdir);
  ScopedVariable variable("TMPDIR", tmpdir.string());
  // Declared after the variable, so it is destroyed first: the home goes, then TMPDIR is restored,
  // then the outer home with `tmp` in it is removed.
  TestHome home;
  CHECK_EQ(home.path().parent_path().string(), tmpdir.string(), "the home lies in TMPDIR");
}

UNIT_TEST(test_home_in_an_unusable_tmpdir_throws_and_creates_nothing) {
  UnitFrame outer;
  const auto not_a_directory = outer.path() / "file";
  platform::write_file(not_a_directory, "");
  // Two ways to be unusable: a path that names a file, and one that names nothing.
  for (const auto& tmpdir : {not_a_directory, outer.path() / "missing"}) {
    ScopedVariable variable("TMPDIR", tmpdir.string());
    try {
      TestHome home;
      // Reached only if the constructor returned normally.
      CHECK_MSG(false, "a home was created in {}", tmpdir.string());
    } catch (const std::system_error& error) {
      CHECK_MSG(std::string_view(error.what()).find(tmpdir.string()) != std::string_view::npos,
                "the error names the directory: {}", error.what());
    }
  }
  // The one entry is `file`; a second would mean that `missing` or a stray home had been made.
  CHECK_EQ(std::distance(fs::directory_iterator(outer.path()), fs::directory_iterator()), 1L,
           "nothing but the file in the outer home");
}

UNIT_TEST(test_home_is_removed_after_a_passing_case) {
  auto lock = support::env_lock.acquire();
  fs::path path;
  {
    TestHome home;
    path = home.path();
    fill(path);
  }
  CHECK_MSG(!fs::exists(path), "the home and its content are gone: {}", path.string());
}

UNIT_TEST(test_home_is_removed_after_a_failing_case) {
  auto lock = support::env_lock.acquire();
  fs::path path;
  try {
    TestHome home;
    path = home.path();
    fill(path);
    // The exception unwinds through the home, so its destructor sees more uncaught exceptions than
    // at creation. It still removes the directory as long as the run is not diagnosing failures.
    CHECK_MSG(false, "the case fails after laying out its fixtures");
  } catch (const runner::CheckFailure&) {
  }
  // An empty path does not exist either, so without the first test this would pass even if no home
  // had been made.
  CHECK_MSG(!path.empty() && !fs::exists(path), "the home is gone: {}", path.string());
}

UNIT_TEST(test_home_removal_does_not_follow_links_out_of_the_home) {
  UnitFrame outside;
  support::skip_without_symlinks(outside.path());
  fs::create_directory(outside.path() / "sub");
  platform::write_file(outside.path() / "keep.txt", "kept");
  platform::write_file(outside.path() / "sub" / "inner.txt", "kept too");

  fs::path path;
  {
    TestHome home;
    path = home.path();
    // Links to a directory, to a file and, two levels down, to another directory. Removal must
    // delete the links themselves; following one would empty `outside`.
    fs::create_directory_symlink(outside.path(), path / "dir_link");
    fs::create_symlink(outside.path() / "keep.txt", path / "file_link");
    fs::create_directories(path / "a" / "b");
    fs::create_directory_symlink(outside.path() / "sub", path / "a" / "b" / "deep_link");
  }
  // symlink_status does not follow a link, so even a dangling one left at this path would be
  // noticed.
  CHECK_MSG(!fs::exists(fs::symlink_status(path)), "the home is gone: {}", path.string());
  // Reading the content back also catches a file that was emptied but not deleted.
  CHECK_EQ(platform::read_file(outside.path() / "keep.txt"), std::optional<std::string>("kept"),
           "a file reached through a link survives");
  CHECK_EQ(platform::read_file(outside.path() / "sub" / "inner.txt"),
           std::optional<std::string>("kept too"), "a directory reached through a link survives");
}

}  // namespace

namespace {

UNIT_TEST(home_path_problem_names_a_temporary_directory_too_long_for_the_spool) {
  UnitFrame outer;
  // A TMPDIR of exactly `length` bytes, directories of at most 200 bytes each.
  const auto tmpdir_of = [&](std::size_t length) {
    fs::path dir = outer.path();
    // Each turn adds a separator and a name of up to 200 bytes: with 450 bytes to go it adds 201,
    // 201 and 48. Names of that size stay below the usual limit of 255 bytes.
    while (dir.string().size() < length)
      dir /= std::string(std::min<std::size_t>(length - dir.string().size() - 1, 200), 't');
    fs::create_directories(dir);
    return dir;
  };
  // Repeats the sum in home_path_problem and must change with it: 26 bytes for the home's name and
  // its separators, 32 for the spool and 32 for a temporary's suffix. A limit of 500 would leave
  // 410.
  const std::size_t longest = platform::sqlite_database_path_limit() -
                              std::string_view("/version_changelog-XXXXXX/").size() -
                              std::string_view("kivery/test-live-psyche/spool.db").size() - 32;
  {
    // Exactly at the limit still fits. The inner scope restores TMPDIR before it is set again
    // below.
    ScopedVariable variable("TMPDIR", tmpdir_of(longest).string());
    CHECK_EQ(support::home_path_problem(), std::optional<std::string>(), "{} bytes fit", longest);
  }
  const auto too_long = tmpdir_of(longest + 1);
  ScopedVariable variable("TMPDIR", too_long.string());
  // One byte more brings the longest path to the limit plus one, and the advice must name
  // `longest`, the length just accepted.
  CHECK_EQ(support::home_path_problem(),
           std::optional<std::string>(fmt::format(
               "the temporary directory {} is {} bytes long: database paths in the test homes "
               "there would reach {} bytes, past the {} bytes SQLite accepts, and kiv could not "
               "keep its spool; set TMPDIR to a directory of at most {} bytes (for example "
               "TMPDIR=/tmp)",
               too_long.string(), longest + 1, platform::sqlite_database_path_limit() + 1,
               platform::sqlite_database_path_limit(), longest)),
           "one byte more");
}

}  // namespace
