#include "kiv/spool.h"

#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>

#include "platform/file_io.h"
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

void exec(platform::SqliteDatabase& db, const std::filesystem::path& spool, const char* sql) {
  if (auto error = db.exec(sql))
    fail(sql, spool, *error);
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

// IMMEDIATE takes the write lock up front, so a busy spool waits on the
// timeout instead of failing midway.
void append(platform::SqliteDatabase& db, const std::filesystem::path& spool,
            std::string_view from_id, std::string_view body) {
  exec(db, spool, "BEGIN IMMEDIATE");
  try {
    exec(db, spool, kCreateTable);
    insert(db, spool, from_id, body);
    exec(db, spool, "COMMIT");
  } catch (...) {
    db.exec("ROLLBACK");  // best effort: closing the connection rolls back as well
    throw;
  }
}

std::filesystem::path staging_path(const std::filesystem::path& spool) {
  std::random_device entropy;
  return spool.parent_path() / ("." + spool.filename().string() + ".new-" +
                                std::to_string(::getpid()) + "-" + std::to_string(entropy()));
}

// Removes the staging file on every path; after a successful link the spool
// keeps the data under its own name.
struct StagingFile {
  std::filesystem::path path;
  ~StagingFile() { ::unlink(path.c_str()); }
};

// A new spool is built under a private name and linked into place, so it
// appears whole or not at all. No other process can see it meanwhile, so
// it needs no rollback journal: one sync instead of a journal's four.
// Returns false when the spool cannot be linked into place (another writer
// created it first, or the file system has no hard links).
bool create_with_message(const std::filesystem::path& spool, std::string_view from_id,
                         std::string_view body) {
  const StagingFile staging{staging_path(spool)};
  {
    auto db = open_spool(staging.path);
    exec(db, staging.path, "PRAGMA journal_mode=OFF");
    append(db, staging.path, from_id, body);
  }
  return ::link(staging.path.c_str(), spool.c_str()) == 0;
}

}  // namespace

void enqueue_message(const std::filesystem::path& spool, std::string_view from_id,
                     std::string_view body) {
  if (!platform::path_exists(spool) && create_with_message(spool, from_id, body))
    return;
  auto db = open_spool(spool);
  append(db, spool, from_id, body);
}

}  // namespace kiv
