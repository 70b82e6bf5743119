/*
 * Builds homes for tests and reads back what a run left in them. A test lays out perch directories
 * under a home, gives that home to the code under test, and then asks the spool database for its
 * version-change messages. Both spool readers go through one helper that opens the database
 * read-only, so checking a result does not alter it.
 */
#include "kiv/test_home.h"

#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "kiv/block.h"
#include "kiv/changelog.h"
#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "platform/system_error.h"

namespace kiv::testing {
namespace {

// Returns the statement standing on its first row, or nothing when the file is absent, cannot be
// opened, the SQL does not prepare or no row matches. The connection is handed out through db
// because the statement needs it open while columns are read; callers declare db first so that it
// is destroyed last.
std::optional<platform::SqliteStatement> query(const std::filesystem::path& spool,
                                               std::string_view sql,
                                               std::optional<platform::SqliteDatabase>& db) {
  if (!platform::path_exists(spool))
    return std::nullopt;
  auto opened = platform::SqliteDatabase::open(spool.string(), SQLITE_OPEN_READONLY);
  if (!opened)
    return std::nullopt;
  db.emplace(std::move(*opened));
  auto statement = platform::SqliteStatement::prepare(*db, sql);
  if (!statement || statement->step() != SQLITE_ROW)
    return std::nullopt;
  return statement;
}

}  // namespace

TempHome::TempHome() : dir_("kiv-test-") {}

// Six releases, newest first. The pair 1.10.9 and 1.10.10 shows up text comparison, which would
// put "1.10.10" before "1.10.9".
const std::string_view kFixtureChangelog =
    "# Changelog\n"
    "\n"
    "## [1.10.10] - 2026-05-16\n"
    "\n"
    "- Multi-step test entry for 1.10.10.\n"
    "\n"
    "## [1.10.9] - 2026-05-15\n"
    "\n"
    "- Entry for 1.10.9.\n"
    "\n"
    "## [1.10.8] - 2026-05-14\n"
    "\n"
    "- Entry for 1.10.8.\n"
    "\n"
    "## [1.10.7] - 2026-05-13\n"
    "\n"
    "- Entry for 1.10.7.\n"
    "\n"
    "## [1.10.6] - 2026-05-12\n"
    "\n"
    "- Entry for 1.10.6.\n"
    "\n"
    "## [1.10.5] - 2026-05-11\n"
    "\n"
    "- Entry for 1.10.5.\n";

std::string canonical_block() {
  return render_block(describe_change(parse_changelog(kFixtureChangelog), *parse_version("1.10.9"),
                                      *parse_version("1.10.10")));
}

KivContext home_context(const std::filesystem::path& home, std::string_view installed) {
  return KivContext{home, home, std::string(installed), EchoCommuneGuard::clear};
}

// Both files are written before the directory is returned: an empty "ready" and the descriptor,
// whose keys keep the order of insertion.
std::filesystem::path make_perch(const std::filesystem::path& home, std::string_view id,
                                 std::string_view session_id, std::string_view mode) {
  const auto directory = home / "kivery" / id;
  std::filesystem::create_directories(directory);
  platform::write_file(directory / "ready", "");
  nlohmann::ordered_json descriptor;
  descriptor["kiv_id"] = id;
  descriptor["mode"] = mode;
  descriptor["session_id"] = session_id;
  descriptor["project_history"] = nlohmann::ordered_json::array();
  platform::write_file(directory / "info.json", descriptor.dump());
  return directory;
}

// A result of 0 does not tell a missing or unreadable spool from one without such messages.
std::int64_t version_change_rows(const std::filesystem::path& spool) {
  std::optional<platform::SqliteDatabase> db;
  const auto statement =
      query(spool, "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change'", db);
  return statement ? statement->column_int64(0).value_or(0) : 0;
}

// The highest id counts as the latest; no value means that no row could be read.
std::optional<std::string> latest_version_change(const std::filesystem::path& spool) {
  std::optional<platform::SqliteDatabase> db;
  const auto statement = query(
      spool, "SELECT body FROM messages WHERE from_id = 'version-change' ORDER BY id DESC LIMIT 1",
      db);
  return statement ? statement->column_text(0) : std::nullopt;
}

}  // namespace kiv::testing
