/*
 * Exercises the spool on real database files in a temporary home: creating it, appending to it,
 * racing writers, a table made beforehand with other columns, and a path that cannot be opened.
 * Results are read back from the database or taken from the exception text.
 */
#include "kiv/spool.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kiv/test_home.h"
#include "platform/sqlite.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace kiv {
namespace {

UNIT_TEST(spool_enqueue_creates_database_and_appends_rows_verbatim) {
  const testing::TempHome home;
  const auto spool = home.path() / kSpoolFileName;
  // Quotes and SQL in the body must arrive as data.
  const std::string hostile = "it's \"quoted\"'); DROP TABLE messages; --";
  enqueue_message(spool, kVersionChangeSender, "first");
  // A row from another sender, which the count of two below must leave out.
  enqueue_message(spool, "someone-else", "not a version change");
  enqueue_message(spool, kVersionChangeSender, hostile);
  CHECK_EQ(testing::version_change_rows(spool), std::int64_t{2}, "version-change rows");
  CHECK_EQ(testing::latest_version_change(spool), std::optional(hostile), "newest body");
  // Creating the spool leaves nothing else behind in the perch.
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    // Checks that the private staging file the spool was built under is gone, along with any
    // journal.
    CHECK_MSG(entry.path() == spool, "left behind: {}", entry.path().string());
  }
}

UNIT_TEST(spool_enqueue_racing_first_writers_lose_no_row) {
  const testing::TempHome home;
  const auto spool = home.path() / kSpoolFileName;
  // All start before the spool exists: one links its new spool into place,
  // the others must append to it instead of losing their message.
  std::vector<std::thread> writers;
  // Sized before the threads start and never resized, so each writer can store into its own slot
  // without a lock.
  std::vector<std::string> errors(8);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // The index is captured by value, since the loop changes it while earlier threads may still be
    // running.
    writers.emplace_back([&, i] {
      try {
        enqueue_message(spool, kVersionChangeSender, "block " + std::to_string(i));
      } catch (const std::exception& error) {
        // An exception leaving a thread function would terminate the whole test program, so its
        // text is kept and checked after the join.
        errors[i] = error.what();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (const auto& error : errors) CHECK_MSG(error.empty(), "enqueue failed: {}", error);
  CHECK_EQ(testing::version_change_rows(spool), std::int64_t{8}, "rows");
}

UNIT_TEST(spool_enqueue_uses_an_existing_table_with_other_columns) {
  const testing::TempHome home;
  const auto spool = home.path() / kSpoolFileName;
  {
    // The inner block closes this connection before the enqueue opens its own.
    auto db = testrunner::require(
        platform::SqliteDatabase::open(spool.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
        "create spool");
    const auto error = db.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT, to_id TEXT DEFAULT 'agent')");
    CHECK_MSG(!error, "create table: {}", error.value_or(""));
  }
  // CREATE TABLE IF NOT EXISTS leaves the table above as it is, and the insert names only from_id
  // and body. The absent created_at therefore does no harm, and to_id takes its default.
  enqueue_message(spool, kVersionChangeSender, "block");
  CHECK_EQ(testing::latest_version_change(spool), std::optional<std::string>("block"), "body");
}

UNIT_TEST(spool_enqueue_failure_names_the_step_and_adds_nothing) {
  const testing::TempHome home;
  const auto spool = home.path() / kSpoolFileName;
  std::filesystem::create_directories(spool);  // a directory cannot be opened as a database
  try {
    enqueue_message(spool, kVersionChangeSender, "block");
  } catch (const std::runtime_error& error) {
    CHECK_MSG(std::string_view(error.what()).find(spool.string()) != std::string_view::npos,
              "got: {}", error.what());
    // A failed step's message starts with the SQLite call, followed by the spool's path.
    CHECK_MSG(std::string_view(error.what()).starts_with("sqlite3_"), "got: {}", error.what());
    return;
  }
  // Reached only when nothing was thrown, because the handler returns once its checks are done.
  testrunner::fail("enqueue into a directory must throw");
}

}  // namespace
}  // namespace kiv
