/*
 * Exercises the SQLite owners on real database files, each test working in a scratch directory.
 * The cases cover opening with and without the create flag, typed column reads, error results, a
 * file that is not a database, and the path limit. Tests that need a working connection get it
 * through runner::require, then run SQL or prepare statements on it. Two tests also look at the
 * file system afterwards, to see that a failed use left it unchanged.
 */
#include "platform/sqlite.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace {

using platform::SqliteDatabase;
using platform::SqliteStatement;

constexpr int kCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

UNIT_TEST(sqlite_open_without_create_of_a_missing_file_is_none_and_creates_nothing) {
  const auto dir = testkit::scratch_dir();
  const auto path = dir / "absent.db";
  CHECK_MSG(!SqliteDatabase::open(path.string(), SQLITE_OPEN_READWRITE), "opened a missing file");
  CHECK_MSG(!platform::path_exists(path), "a failed open created the file");
}

UNIT_TEST(sqlite_open_or_reason_keeps_sqlites_reason_for_a_failed_open) {
  const auto dir = testkit::scratch_dir();
  struct Case {
    const char* name;
    std::filesystem::path path;
    int flags;
    std::string reason;  // empty: the open succeeds
  };
  // The second case has the create flag and still fails: SQLite creates the database file, not its
  // parent directory.
  const Case cases[] = {
      {"missing file, no create", dir / "absent.db", SQLITE_OPEN_READWRITE,
       "unable to open database file"},
      {"missing directory", dir / "gone" / "t.db", kCreate, "unable to open database file"},
      {"new file", dir / "new.db", kCreate, ""},
  };
  for (const auto& c : cases) {
    const auto opening = SqliteDatabase::open_or_reason(c.path.string(), c.flags);
    CHECK_EQ(opening.reason, c.reason, "{}: reason", c.name);
    CHECK_MSG(opening.database.has_value() == c.reason.empty(),
              "{}: a connection exactly on success", c.name);
  }
}

UNIT_TEST(sqlite_statements_read_text_integers_and_nulls) {
  const auto dir = testkit::scratch_dir();
  auto db = runner::require(SqliteDatabase::open((dir / "t.db").string(), kCreate),
                            "open a new database");
  CHECK(db.set_busy_timeout(100));
  // Column v has no declared type, so each value keeps the storage type it was written with; the
  // text ends in a two-byte UTF-8 character.
  CHECK_EQ(db.exec("CREATE TABLE t(k TEXT, v); INSERT INTO t VALUES ('text', 'caf\xC3\xA9'), "
                   "('int', 42), ('null', NULL), ('blob', X'00FF');"),
           std::optional<std::string>(), "creating the table");

  struct Row {
    const char* key;
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
  };
  // A value is readable only through the accessor of its own type: 42 gives no text, and the blob
  // gives neither text nor integer.
  for (const Row& row :
       {Row{"text", "caf\xC3\xA9", std::nullopt}, Row{"int", std::nullopt, 42},
        Row{"null", std::nullopt, std::nullopt}, Row{"blob", std::nullopt, std::nullopt}}) {
    auto statement = runner::require(SqliteStatement::prepare(db, "SELECT v FROM t WHERE k = ?1"),
                                     "prepare the query");
    CHECK(statement.bind_text(1, row.key));
    CHECK_EQ(statement.step(), SQLITE_ROW, "a row for {}", row.key);
    CHECK_EQ(statement.column_text(0), row.text, "column_text for {}", row.key);
    CHECK_EQ(statement.column_int64(0), row.integer, "column_int64 for {}", row.key);
    // The second step shows that the key matched a single row.
    CHECK_EQ(statement.step(), SQLITE_DONE, "one row for {}", row.key);
  }
}

UNIT_TEST(sqlite_errors_are_reported_as_none_or_text) {
  const auto dir = testkit::scratch_dir();
  auto db = runner::require(SqliteDatabase::open((dir / "t.db").string(), kCreate),
                            "open a new database");
  // Preparing resolves table names, so the failure comes before any step.
  CHECK_MSG(!SqliteStatement::prepare(db, "SELECT * FROM no_such_table"),
            "preparing a query on a missing table");
  const auto error = db.exec("THIS IS NOT SQL");
  CHECK_MSG(error && error->find("syntax error") != std::string::npos,
            "exec returns the error text: {}", error.value_or("(none)"));
}

UNIT_TEST(sqlite_a_file_that_is_not_a_database_fails_to_prepare) {
  const auto dir = testkit::scratch_dir();
  const auto path = dir / "garbage.db";
  const std::string garbage(4096, 'g');
  platform::write_file(path, garbage);
  {
    auto db = SqliteDatabase::open(path.string(), kCreate);
    // SQLite may put off reading the file until the first query, so an open that succeeds is
    // accepted and the prepare must fail.
    if (db) {
      CHECK_MSG(!SqliteStatement::prepare(*db, "SELECT 1 FROM sqlite_master"),
                "a query on a file that is not a database");
    }
  }
  // Read after the inner block, when the connection has been closed, so that a write made on
  // closing would show too.
  CHECK_EQ(platform::read_file(path), std::optional<std::string>(garbage),
           "the file is left as it was");
}

}  // namespace

namespace {

// A directory below `root` whose path is exactly `length` bytes long.
std::filesystem::path directory_of_length(const std::filesystem::path& root, std::size_t length) {
  std::filesystem::path dir = root;
  while (dir.string().size() < length) {
    // One byte goes to the separator. From a 20-byte root to length 300, room is 279 and 200 are
    // added, giving 221; then room is 78, giving 300. The cap of 200 keeps each name within the
    // usual 255-byte limit.
    const std::size_t room = length - dir.string().size() - 1;
    dir /= std::string(std::min<std::size_t>(room, 200), 'd');
  }
  std::filesystem::create_directories(dir);
  return dir;
}

UNIT_TEST(sqlite_database_path_limit_is_the_longest_path_a_database_opens_and_writes_at) {
  const auto scratch = testkit::scratch_dir();
  const std::size_t limit = platform::sqlite_database_path_limit();
  struct Row {
    std::size_t length;
    bool opens;
  };
  for (const Row row : {Row{limit, true}, Row{limit + 1, false}}) {
    // "/x.db" ends the path; the directory takes the rest.
    const auto path = directory_of_length(scratch.path(), row.length - 5) / "x.db";
    CHECK_EQ(path.string().size(), row.length, "the path's length");
    auto db = SqliteDatabase::open(path.string(), kCreate);
    // A write needs the journal beside the database as well.
    const bool written = db && !db->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);");
    // At limit + 1 either the open or the write may fail; both count as not opening.
    CHECK_EQ(written, row.opens, "a database at a path of {} bytes (limit {})", row.length, limit);
  }
}

}  // namespace
