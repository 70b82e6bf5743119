#include "support/spool_probe.h"

#include "platform/sqlite.h"
#include "platform/utf8.h"
#include "support/test_home.h"
#include "testkit/shared_texts.h"

namespace suite {
namespace {

// READWRITE | CREATE | URI | NOMUTEX | EXRESCODE. CREATE would make a
// missing file; the existence test before opening is what prevents that.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
static_assert(kOpenFlags == 0x02008046);

constexpr int kBusyTimeoutMs = 5000;

constexpr std::string_view kLatestQuery = testkit::kLatestVersionChangeQuery;
constexpr std::string_view kCountQuery = testkit::kVersionChangeCountQuery;

// Opens the spool of perch `id` if it exists and steps `query` once.
// The statement owns the row; the database must outlive it.
struct SpoolRow {
  platform::SqliteDatabase db;
  platform::SqliteStatement statement;
};

std::optional<SpoolRow> first_row(const std::filesystem::path& home, std::string_view id,
                                  std::string_view query, std::source_location where) {
  const auto path = spool_path(home, id);
  // Checked first: SQLite would follow a link and block on a FIFO.
  if (!home_file_exists(home, path.lexically_relative(home), where))
    return std::nullopt;
  auto db = platform::SqliteDatabase::open(path.string(), kOpenFlags);
  if (!db)
    return std::nullopt;
  db->set_busy_timeout(kBusyTimeoutMs);
  auto statement = platform::SqliteStatement::prepare(*db, query);
  if (!statement || statement->step() != SQLITE_ROW)
    return std::nullopt;
  return SpoolRow{std::move(*db), std::move(*statement)};
}

}  // namespace

std::filesystem::path spool_path(const std::filesystem::path& home, std::string_view id) {
  return home / "kivery" / id / "spool.db";
}

std::optional<std::string> spool_latest_version_change(const std::filesystem::path& home,
                                                       std::string_view id,
                                                       std::source_location where) {
  const auto row = first_row(home, id, kLatestQuery, where);
  if (!row)
    return std::nullopt;
  auto body = row->statement.column_text(0);
  if (!body || !platform::is_valid_utf8(*body))
    return std::nullopt;
  return body;
}

std::int64_t spool_version_change_count(const std::filesystem::path& home, std::string_view id,
                                        std::source_location where) {
  const auto row = first_row(home, id, kCountQuery, where);
  if (!row)
    return 0;
  return row->statement.column_int64(0).value_or(0);
}

}  // namespace suite
