/*
 * Puts test inputs into a kiv home and reads version-change rows back out of a spool database. The
 * two spool readers share one helper, which opens the file read-only and steps to the first row; a
 * failure at that stage becomes 0 rows or no text instead of an error.
 */
#include "kiv_tests/fixtures.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "kiv/block.h"
#include "kiv/changelog.h"
#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "platform/system_error.h"
#include "testkit/shared_texts.h"

namespace kiv::testing {
namespace {

// Returns a statement already standing on its first row, so callers read columns without stepping.
// The connection goes into the caller's `db` because the statement needs it open; callers declare
// `db` first, so it is destroyed after the statement.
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
  // A missing table fails in prepare and an empty result fails the SQLITE_ROW test, so both come
  // back as none.
  if (!statement || statement->step() != SQLITE_ROW)
    return std::nullopt;
  return statement;
}

}  // namespace

std::string canonical_block() {
  // Both versions are fixed literals, so the parse results are dereferenced without a check.
  return render_block(describe_change(parse_changelog(testkit::kFixtureChangelog),
                                      *parse_version("1.10.9"), *parse_version("1.10.10")));
}

KivContext home_context(const std::filesystem::path& home, std::string_view installed) {
  return KivContext{home, home, std::string(installed), EchoCommuneGuard::clear};
}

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

std::int64_t version_change_rows(const std::filesystem::path& spool) {
  std::optional<platform::SqliteDatabase> db;
  const auto statement = query(spool, testkit::kVersionChangeCountQuery, db);
  return statement ? statement->column_int64(0).value_or(0) : 0;
}

std::optional<std::string> latest_version_change(const std::filesystem::path& spool) {
  std::optional<platform::SqliteDatabase> db;
  const auto statement = query(spool, testkit::kLatestVersionChangeQuery, db);
  return statement ? statement->column_text(0) : std::nullopt;
}

}  // namespace kiv::testing
