/*
 * Wraps SQLite connections and prepared statements so that each handle has one owner that releases
 * it on destruction. A connection comes from open or open_or_reason; a statement is then prepared
 * on it, bound, stepped and read by column while a row is current. Failures come back as empty
 * optionals, false, error text or SQLite result codes. Moving an owner leaves a null handle
 * behind, which its destructor skips.
 */
#include "platform/sqlite.h"

#include <utility>

namespace platform {

std::optional<SqliteDatabase> SqliteDatabase::open(const std::string& path, int flags) {
  return std::move(open_or_reason(path, flags).database);
}

SqliteOpening SqliteDatabase::open_or_reason(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // sqlite3_open_v2 may hand back a handle even on failure; it must still be
  // closed, and it holds the reason until then.
  SqliteDatabase owner(db);
  // A null handle means SQLite could not allocate one; last_error() then answers without calling
  // SQLite.
  if (rc != SQLITE_OK || db == nullptr)
    return SqliteOpening{std::nullopt, owner.last_error()};
  return SqliteOpening{std::move(owner), {}};
}

SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteDatabase::~SqliteDatabase() {
  // close_v2 defers the close if a statement is somehow still alive, rather than leaking.
  if (db_ != nullptr)
    sqlite3_close_v2(db_);
}

bool SqliteDatabase::set_busy_timeout(int milliseconds) {
  return sqlite3_busy_timeout(db_, milliseconds) == SQLITE_OK;
}

std::optional<std::string> SqliteDatabase::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK)
    return std::nullopt;
  // The message is copied before it is freed; sqlite3_free accepts null, so the fallback to
  // last_error() needs no branch of its own.
  std::string text = error != nullptr ? error : last_error();
  sqlite3_free(error);
  return text;
}

std::string SqliteDatabase::last_error() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
}

std::optional<SqliteStatement> SqliteStatement::prepare(const SqliteDatabase& db,
                                                        std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()),
                                    &statement, nullptr);
  SqliteStatement owner(statement);
  // SQL that is empty or only a comment gives SQLITE_OK with a null statement, so both are tested.
  if (rc != SQLITE_OK || statement == nullptr)
    return std::nullopt;
  return owner;
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement::~SqliteStatement() {
  if (statement_ != nullptr)
    sqlite3_finalize(statement_);
}

bool SqliteStatement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `value` need not outlive it.
  return sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

int SqliteStatement::step() {
  return sqlite3_step(statement_);
}

std::optional<std::string> SqliteStatement::column_text(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_TEXT)
    return std::nullopt;
  const auto* text = sqlite3_column_text(statement_, index);
  const int size = sqlite3_column_bytes(statement_, index);
  if (text == nullptr)
    return std::nullopt;
  // The length comes from SQLite, not from a terminator, so embedded NULs survive.
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> SqliteStatement::column_int64(int index) const {
  if (sqlite3_column_type(statement_, index) != SQLITE_INTEGER)
    return std::nullopt;
  return sqlite3_column_int64(statement_, index);
}

SqliteValue SqliteStatement::column_value(int index) const {
  // The type is read first because fetching a number as text may convert the column, after which
  // its reported type is undefined.
  const int type = sqlite3_column_type(statement_, index);
  if (type == SQLITE_NULL)
    return {};
  const void* data = type == SQLITE_BLOB
                         ? sqlite3_column_blob(statement_, index)
                         : static_cast<const void*>(sqlite3_column_text(statement_, index));
  // Asked after the fetch, the size is that of the text form: the integer 42 gives 2.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, index));
  const SqliteType kind = type == SQLITE_INTEGER ? SqliteType::integer
                          : type == SQLITE_FLOAT ? SqliteType::real
                          : type == SQLITE_BLOB  ? SqliteType::blob
                                                 : SqliteType::text;
  // A zero-length blob comes back as a null pointer; it keeps its kind, with empty bytes.
  if (data == nullptr)
    return {kind, {}};
  return {kind, std::string(static_cast<const char*>(data), size)};
}

std::size_t sqlite_database_path_limit() {
  constexpr std::size_t kJournalSuffix = 8;  // "-journal", the longest suffix it adds
  const sqlite3_vfs* vfs = ::sqlite3_vfs_find(nullptr);
  const int longest = vfs != nullptr ? vfs->mxPathname : 512;
  // Without a default VFS the fallback gives 512 - 8 = 504.
  return static_cast<std::size_t>(longest) - kJournalSuffix;
}

}  // namespace platform
