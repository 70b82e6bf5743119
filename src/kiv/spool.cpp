#include "kiv/spool.h"

#include <stdexcept>
#include <string>

#include "platform/sqlite.h"

namespace kiv {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Readers rely on id (newest is largest), from_id and body; created_at is
// for people inspecting a spool by hand.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT, "
    "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))";

constexpr std::string_view kInsert = "INSERT INTO messages (from_id, body) VALUES (?1, ?2)";

[[noreturn]] void fail(const std::string& step, const std::filesystem::path& spool,
                       const std::string& reason) {
  throw std::runtime_error(step + " " + spool.string() + ": " + reason);
}

platform::SqliteDatabase open_spool(const std::filesystem::path& spool) {
  auto db = platform::SqliteDatabase::open(
      spool.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db)
    fail("sqlite3_open_v2", spool, "cannot open database");
  if (!db->set_busy_timeout(kBusyTimeoutMs))
    fail("sqlite3_busy_timeout", spool, db->last_error());
  return std::move(*db);
}

void insert(platform::SqliteDatabase& db, const std::filesystem::path& spool,
            std::string_view from_id, std::string_view body) {
  auto statement = platform::SqliteStatement::prepare(db, kInsert);
  if (!statement)
    fail("sqlite3_prepare_v2", spool, db.last_error());
  if (!statement->bind_text(1, from_id) || !statement->bind_text(2, body)) {
    fail("sqlite3_bind_text", spool, db.last_error());
  }
  if (statement->step() != SQLITE_DONE)
    fail("sqlite3_step", spool, db.last_error());
}

}  // namespace

void enqueue_message(const std::filesystem::path& spool, std::string_view from_id,
                     std::string_view body) {
  auto db = open_spool(spool);
  // IMMEDIATE takes the write lock up front, so a busy spool waits on the
  // timeout instead of failing midway; one transaction also means one sync.
  if (auto error = db.exec("BEGIN IMMEDIATE"))
    fail("BEGIN", spool, *error);
  try {
    if (auto error = db.exec(kCreateTable))
      fail("CREATE TABLE", spool, *error);
    insert(db, spool, from_id, body);
    if (auto error = db.exec("COMMIT"))
      fail("COMMIT", spool, *error);
  } catch (...) {
    db.exec("ROLLBACK");
    throw;
  }
}

}  // namespace kiv
