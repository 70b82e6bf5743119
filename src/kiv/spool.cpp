#include "kiv/spool.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "kiv/home_file.h"
#include "platform/executable.h"
#include "platform/file_io.h"
#include "platform/process_id.h"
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

// The files SQLite may write beside a spool; each must be the spool's own.
constexpr std::array<std::string_view, 3> kCompanionSuffixes = {"-journal", "-wal", "-shm"};

// SQLite says "attempt to write a readonly database" or "unable to open
// database file" when the directory refuses the journal or a new file; the
// directory is then named as the cause. Empty when it is writable.
std::string unwritable_directory(const SpoolFile& spool) {
  const auto directory = spool.path.parent_path();
  const auto refusal = platform::directory_write_refusal(directory);
  if (!refusal)
    return {};
  return "its directory " + platform::path_text(directory) +
         " is not writable: " + refusal->message();
}

// Whether a failure may pass if the step is tried again on a new connection.
enum class Persistence { lasting, passing };

// A failed step, with what enqueue_message needs to decide on another try.
class SpoolStepFailed : public std::runtime_error {
 public:
  SpoolStepFailed(const std::string& what, Persistence persistence)
      : std::runtime_error(what), persistence_(persistence) {}

  Persistence persistence() const { return persistence_; }

  /// What the failed attempt had done had its commit landed after all.
  Enqueued if_landed = Enqueued::already_queued;

 private:
  Persistence persistence_;
};

[[noreturn]] void fail_step(const std::string& step, const SpoolFile& spool,
                            const std::string& reason,
                            Persistence persistence = Persistence::lasting) {
  throw SpoolStepFailed(step + " " + platform::path_text(spool.shown) + ": " + reason, persistence);
}

// Waits in short growing pauses while another connection holds the spool,
// until the run's deadline; SQLite's own busy timeout would start afresh
// for every statement.
int wait_while_busy(void* deadline, int attempt) {
  const auto& until = *static_cast<const Deadline*>(deadline);
  const auto left = until.remaining();
  if (left.count() == 0)
    return 0;
  const auto pause = std::chrono::milliseconds(1 << std::min(attempt, 5));
  std::this_thread::sleep_for(std::min(pause, left));
  return 1;
}

// One connection to a spool and what its failures name. Without a
// deadline it never waits: a spool being built is private.
class SpoolConnection {
 public:
  SpoolConnection(const SpoolFile& spool, const Deadline* deadline)
      : spool_(spool), deadline_(deadline), db_(open(spool)) {
    if (deadline != nullptr && sqlite3_busy_handler(db_.handle(), wait_while_busy,
                                                    const_cast<Deadline*>(deadline)) != SQLITE_OK) {
      fail_step("sqlite3_busy_handler", spool_, db_.last_error());
    }
  }

  void exec(const char* sql) {
    if (db_.exec(sql))
      fail(sql);
  }

  // True when the message is already queued under its key.
  bool already_queued(const SpoolMessage& message) {
    auto statement = prepare(kFindQueued, {message.once_key, message.from_id, message.body});
    const int rc = statement.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      fail("sqlite3_step");
    return rc == SQLITE_ROW;
  }

  void run_to_done(std::string_view sql, std::initializer_list<std::string_view> values) {
    auto statement = prepare(sql, values);
    if (statement.step() != SQLITE_DONE)
      fail("sqlite3_step");
  }

  // Best effort: closing the connection rolls back as well.
  void roll_back() { static_cast<void>(db_.exec("ROLLBACK")); }

 private:
  static platform::SqliteDatabase open(const SpoolFile& spool) {
    auto opening =
        platform::SqliteDatabase::open_or_reason(platform::path_text(spool.path), kOpenFlags);
    if (!opening.database) {
      const auto cause = unwritable_directory(spool);
      fail_step("sqlite3_open_v2", spool, cause.empty() ? opening.reason : cause);
    }
    return std::move(*opening.database);
  }

  platform::SqliteStatement prepare(std::string_view sql,
                                    std::initializer_list<std::string_view> values) {
    auto statement = platform::SqliteStatement::prepare(db_, sql);
    if (!statement)
      fail("sqlite3_prepare_v2");
    int index = 1;
    for (const auto value : values) {
      if (!statement->bind_text(index++, value))
        fail("sqlite3_bind_text");
    }
    return std::move(*statement);
  }

  // Names the step, the spool and the real cause of the connection's error.
  [[noreturn]] void fail(const std::string& step) {
    const int code = sqlite3_errcode(db_.handle());
    std::string reason = db_.last_error();
    // A read-only or unopenable file in a writable directory, and an I/O
    // error, may be another program's moment: Wine opens a spool just linked
    // into place read-only while its staging name is deleted, and refuses a
    // journal's lock or delete now and then.
    auto persistence = Persistence::lasting;
    if (code == SQLITE_BUSY && deadline_ != nullptr && deadline_->passed()) {
      reason += "; waited for another connection to the spool until the hook's " +
                deadline_->describe_budget() + " budget ran out";
    } else if (code == SQLITE_READONLY || code == SQLITE_CANTOPEN) {
      if (auto cause = unwritable_directory(spool_); !cause.empty())
        reason = std::move(cause);
      else
        persistence = Persistence::passing;
    } else if (code == SQLITE_IOERR) {
      persistence = Persistence::passing;
    }
    fail_step(step, spool_, reason, persistence);
  }

  const SpoolFile& spool_;
  const Deadline* deadline_;
  platform::SqliteDatabase db_;
};

// IMMEDIATE takes the write lock up front, so a busy spool waits for the
// deadline instead of failing midway, and the check for an earlier copy
// and the insert see the same spool.
Enqueued append(SpoolConnection& connection, const SpoolMessage& message) {
  connection.exec("BEGIN IMMEDIATE");
  Enqueued result = Enqueued::already_queued;
  try {
    connection.exec(kCreateMessages);
    connection.exec(kCreateQueuedOnce);
    if (!connection.already_queued(message)) {
      connection.run_to_done(kInsert, {message.from_id, message.body});
      connection.run_to_done(kRecordQueued, {message.once_key});
      result = Enqueued::added;
    }
    connection.exec("COMMIT");
    return result;
  } catch (SpoolStepFailed& failure) {
    // A commit that reported an I/O error may have landed all the same.
    failure.if_landed = result;
    connection.roll_back();
    throw;
  } catch (...) {
    connection.roll_back();
    throw;
  }
}

std::filesystem::path staging_path(const std::filesystem::path& spool) {
  std::random_device entropy;
  return spool.parent_path() /
         (spool_staging_prefix() + std::to_string(platform::current_process_id()) + "-" +
          std::to_string(entropy()));
}

// Removes the staging file on every path; after a successful link the spool
// keeps the data under its own name.
struct StagingFile {
  std::filesystem::path path;
  ~StagingFile() {
    try {
      platform::remove_file(path);
    } catch (const std::system_error&) {
      // Left behind, it is tidied once this run is gone.
    }
  }
};

// A new spool is built under a private name and linked into place, so it
// appears whole or not at all. No other process can see it meanwhile, so
// it needs no rollback journal: one sync instead of a journal's four.
// Returns false when the spool cannot be linked into place (another writer
// created it first, or the file system has no hard links).
bool create_with_message(const std::filesystem::path& spool, const SpoolMessage& message) {
  const StagingFile staging{staging_path(spool)};
  {
    const SpoolFile file{.path = staging.path, .shown = spool};
    SpoolConnection connection(file, nullptr);
    connection.exec("PRAGMA journal_mode=OFF");
    append(connection, message);
  }
  return platform::create_hard_link(staging.path, spool);
}

// The links of what is at `path`; none when it cannot be looked at (gone
// meanwhile, say).
std::optional<platform::FileLinks> links_if_there(const std::filesystem::path& path) {
  try {
    return platform::links_at(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// True when the spool's only other name is a staging file of kiv's beside
// it: another run has just linked its new spool into place and is about to
// drop the private name. That name carries nothing out of the home. Also
// true once it has been dropped.
bool linked_only_to_its_staging_name(const std::filesystem::path& spool) {
  const auto links = links_if_there(spool);
  if (!links || links->count > 2)
    return false;
  if (links->count == 1)
    return true;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(spool.parent_path(), error)) {
    if (!platform::path_text(entry.path().filename()).starts_with(spool_staging_prefix()))
      continue;
    const auto other = links_if_there(entry.path());
    if (other && other->device == links->device && other->inode == links->inode)
      return true;
  }
  return false;
}

// refuse_foreign_file for the spool, which may be in the middle of being
// published by another run.
void refuse_foreign_spool(const std::filesystem::path& spool) {
  try {
    refuse_foreign_file(spool);
  } catch (const HardLinkRefused&) {
    if (!linked_only_to_its_staging_name(spool))
      throw;
  }
}

// own_file_exists for the spool, with the allowance of refuse_foreign_spool.
bool spool_exists(const std::filesystem::path& spool) {
  refuse_foreign_spool(spool);
  return platform::regular_file_exists(spool);
}

// A passing failure is tried again on a new connection this many times,
// after growing pauses, while the deadline allows; a lasting one is not.
constexpr int kPassingFailureRetries = 4;
constexpr std::chrono::milliseconds kFirstRetryPause{10};

// Appends to the spool in place, after checking what is there again:
// another writer may have linked its spool in first, or (no hard links
// here) nothing is there and SQLite creates it.
Enqueued append_in_place(const SpoolFile& file, const SpoolMessage& message,
                         const Deadline& deadline) {
  refuse_foreign_spool(file.path);
  for (const auto suffix : kCompanionSuffixes)
    refuse_foreign_file(std::filesystem::path(file.path) += std::string(suffix));
  SpoolConnection connection(file, &deadline);
  return append(connection, message);
}

// append_in_place, again on a passing failure. The once key keeps a retry
// from queuing the message twice; a retry that finds the message of an
// attempt whose commit failed, yet landed, reports it added.
Enqueued append_retrying_passing_failures(const std::filesystem::path& spool,
                                          const SpoolMessage& message, const Deadline& deadline) {
  const SpoolFile file{.path = spool, .shown = spool};
  auto landed_before = Enqueued::already_queued;
  for (int retry = 0;; ++retry) {
    try {
      const auto result = append_in_place(file, message, deadline);
      return result == Enqueued::already_queued ? landed_before : result;
    } catch (const SpoolStepFailed& failure) {
      if (failure.persistence() == Persistence::lasting || retry == kPassingFailureRetries ||
          deadline.passed()) {
        throw;
      }
      if (failure.if_landed == Enqueued::added)
        landed_before = Enqueued::added;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(kFirstRetryPause * (1 << retry), deadline.remaining()));
  }
}

}  // namespace

Enqueued enqueue_message(const std::filesystem::path& spool, const SpoolMessage& message,
                         const Deadline& deadline) {
  // A link or another kind of file in the spool's place is refused before
  // SQLite sees it: a FIFO would stall it, a link would carry the messages
  // (or, for a companion, the journal's bytes) out of the home.
  if (!spool_exists(spool) && create_with_message(spool, message))
    return Enqueued::added;
  return append_retrying_passing_failures(spool, message, deadline);
}

std::string spool_staging_prefix() {
  return std::string(".").append(kSpoolFileName).append(".new-");
}

}  // namespace kiv
