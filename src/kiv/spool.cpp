#include "kiv/spool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/file_io.h"
#include "platform/sqlite.h"

namespace kiv {
namespace {

// NOFOLLOW: a spool (or its journal) that is a link could put the messages
// outside the home; SQLite refuses a link in any part of the path.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

// Readers rely on id (newest is largest), from_id and body; created_at is
// for people inspecting a spool by hand.
constexpr const char* kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT, "
    "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))";

// kiv's own record of which delivery attempt queued which message, so a run
// that queued a message but died before recording it is not repeated.
constexpr const char* kCreateQueuedOnce =
    "CREATE TABLE IF NOT EXISTS kiv_queued_once ("
    "once_key TEXT PRIMARY KEY, message_id INTEGER NOT NULL)";

constexpr std::string_view kFindQueued =
    "SELECT 1 FROM kiv_queued_once q JOIN messages m ON m.id = q.message_id "
    "WHERE q.once_key = ?1 AND m.from_id = ?2 AND m.body = ?3";

constexpr std::string_view kInsert = "INSERT INTO messages (from_id, body) VALUES (?1, ?2)";

constexpr std::string_view kRecordQueued =
    "INSERT OR REPLACE INTO kiv_queued_once (once_key, message_id) "
    "VALUES (?1, last_insert_rowid())";

// The file SQLite works on and the spool every message names: they differ
// while a new spool is built under a private name the user never sees.
struct SpoolFile {
  std::filesystem::path path;
  std::filesystem::path shown;
};

[[noreturn]] void fail(const std::string& step, const SpoolFile& spool, const std::string& reason) {
  throw std::runtime_error(step + " " + spool.shown.string() + ": " + reason);
}

platform::SqliteDatabase open_spool(const SpoolFile& spool, std::chrono::milliseconds busy_wait) {
  auto db = platform::SqliteDatabase::open(spool.path.string(), kOpenFlags);
  if (!db)
    fail("sqlite3_open_v2", spool, "cannot open database");
  const auto wait_ms = std::clamp<std::chrono::milliseconds::rep>(busy_wait.count(), 0, INT32_MAX);
  if (!db->set_busy_timeout(static_cast<int>(wait_ms)))
    fail("sqlite3_busy_timeout", spool, db->last_error());
  return std::move(*db);
}

void exec(platform::SqliteDatabase& db, const SpoolFile& spool, const char* sql) {
  if (auto error = db.exec(sql))
    fail(sql, spool, *error);
}

platform::SqliteStatement prepare(platform::SqliteDatabase& db, const SpoolFile& spool,
                                  std::string_view sql,
                                  std::initializer_list<std::string_view> values) {
  auto statement = platform::SqliteStatement::prepare(db, sql);
  if (!statement)
    fail("sqlite3_prepare_v2", spool, db.last_error());
  int index = 1;
  for (const auto value : values) {
    if (!statement->bind_text(index++, value))
      fail("sqlite3_bind_text", spool, db.last_error());
  }
  return std::move(*statement);
}

bool already_queued(platform::SqliteDatabase& db, const SpoolFile& spool,
                    const SpoolMessage& message) {
  auto statement =
      prepare(db, spool, kFindQueued, {message.once_key, message.from_id, message.body});
  const int rc = statement.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    fail("sqlite3_step", spool, db.last_error());
  return rc == SQLITE_ROW;
}

void run_to_done(platform::SqliteDatabase& db, const SpoolFile& spool, std::string_view sql,
                 std::initializer_list<std::string_view> values) {
  auto statement = prepare(db, spool, sql, values);
  if (statement.step() != SQLITE_DONE)
    fail("sqlite3_step", spool, db.last_error());
}

// IMMEDIATE takes the write lock up front, so a busy spool waits on the
// timeout instead of failing midway, and the check for an earlier copy and
// the insert see the same spool.
Enqueued append(platform::SqliteDatabase& db, const SpoolFile& spool, const SpoolMessage& message) {
  exec(db, spool, "BEGIN IMMEDIATE");
  try {
    exec(db, spool, kCreateMessages);
    exec(db, spool, kCreateQueuedOnce);
    Enqueued result = Enqueued::already_queued;
    if (!already_queued(db, spool, message)) {
      run_to_done(db, spool, kInsert, {message.from_id, message.body});
      run_to_done(db, spool, kRecordQueued, {message.once_key});
      result = Enqueued::added;
    }
    exec(db, spool, "COMMIT");
    return result;
  } catch (...) {
    db.exec("ROLLBACK");  // best effort: closing the connection rolls back as well
    throw;
  }
}

std::filesystem::path staging_path(const std::filesystem::path& spool) {
  std::random_device entropy;
  return spool.parent_path() /
         (spool_staging_prefix() + std::to_string(::getpid()) + "-" + std::to_string(entropy()));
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
bool create_with_message(const std::filesystem::path& spool, const SpoolMessage& message) {
  const StagingFile staging{staging_path(spool)};
  {
    const SpoolFile file{staging.path, spool};
    auto db = open_spool(file, std::chrono::milliseconds(0));
    exec(db, file, "PRAGMA journal_mode=OFF");
    append(db, file, message);
  }
  return ::link(staging.path.c_str(), spool.c_str()) == 0;
}

}  // namespace

Enqueued enqueue_message(const std::filesystem::path& spool, const SpoolMessage& message,
                         std::chrono::milliseconds busy_wait) {
  // A link or another kind of file in the spool's place is refused before
  // SQLite sees it: a FIFO would stall it.
  if (!platform::regular_file_exists(spool) && create_with_message(spool, message))
    return Enqueued::added;
  // Another writer may have linked its spool in first, so what is there now
  // is checked again; when nothing is (no hard links here), SQLite creates it.
  static_cast<void>(platform::regular_file_exists(spool));
  const SpoolFile file{spool, spool};
  auto db = open_spool(file, busy_wait);
  return append(db, file, message);
}

std::string spool_staging_prefix() {
  return "." + std::string(kSpoolFileName) + ".new-";
}

}  // namespace kiv
