#pragma once
// Small owners around the SQLite C API: a connection and a prepared
// statement, each released on every path.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// What opening a database gave: the connection, or SQLite's reason.
struct SqliteOpening;

/// Owns one sqlite3 connection; closes it on destruction.
class SqliteDatabase {
 public:
  /// Opens `path` with `flags` (sqlite3_open_v2, default VFS). Returns none on
  /// failure (the half-open handle is closed); open_or_reason says why.
  static std::optional<SqliteDatabase> open(const std::string& path, int flags);

  /// Opens as open() does. On failure the result holds no connection and
  /// SQLite's own reason ("unable to open database file"). Never throws but
  /// std::bad_alloc.
  static SqliteOpening open_or_reason(const std::string& path, int flags);

  SqliteDatabase(SqliteDatabase&& other) noexcept;
  SqliteDatabase& operator=(SqliteDatabase&&) = delete;
  SqliteDatabase(const SqliteDatabase&) = delete;
  ~SqliteDatabase();

  sqlite3* handle() const { return db_; }

  /// Sets the busy timeout. Returns false on failure.
  bool set_busy_timeout(int milliseconds);

  /// Runs `sql` (may hold several statements, no parameters). Returns the
  /// error text on failure, none on success.
  std::optional<std::string> exec(const std::string& sql);

  /// The connection's latest error text.
  std::string last_error() const;

 private:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

struct SqliteOpening {
  std::optional<SqliteDatabase> database;  ///< the connection; none when the open failed
  std::string reason;                      ///< SQLite's reason when it failed, else empty
};

/// The type a value is stored with.
enum class SqliteType { integer, real, text, blob, null };

/// One stored value: its type and its bytes.
struct SqliteValue {
  SqliteType type = SqliteType::null;
  std::string bytes;
};

/// Owns one prepared statement; finalizes it on destruction.
class SqliteStatement {
 public:
  /// Prepares `sql` on `db`. Returns none when preparation fails (for
  /// example a missing table).
  static std::optional<SqliteStatement> prepare(const SqliteDatabase& db, std::string_view sql);

  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  ~SqliteStatement();

  /// Binds text to the 1-based parameter `index`. Returns false on failure.
  bool bind_text(int index, std::string_view value);

  /// Steps once. Returns SQLITE_ROW, SQLITE_DONE or an error code.
  int step();

  /// Column `index` of the current row as text; none when NULL or not text.
  std::optional<std::string> column_text(int index) const;

  /// Column `index` of the current row as an integer; none unless it is one.
  std::optional<std::int64_t> column_int64(int index) const;

  /// Column `index` of the current row as stored: its type and its bytes
  /// (a number in SQLite's text form; none for NULL). Never fails but for
  /// lack of memory.
  SqliteValue column_value(int index) const;

 private:
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  sqlite3_stmt* statement_;
};

/// The longest path, in bytes, at which SQLite's default VFS opens a
/// database: its longest path less room for the "-journal" suffix. Never fails.
std::size_t sqlite_database_path_limit();

}  // namespace platform
