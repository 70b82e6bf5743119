/*
 * Exercises enqueue_message against real SQLite spool files: creating one, racing other writers
 * into it, reusing an existing table, refusing faulty paths, adding a message once per key and
 * giving up on a lock. Each case starts from a new scratch directory, writes through a small local
 * helper, and reads the result back with testkit queries that count version-change rows or fetch
 * the newest body. Failures arrive as exceptions, so cases catch them and compare the text. They
 * then count rows as well, because an error message alone does not show that nothing was written.
 */
#include "kiv/spool.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv_tests/fixtures.h"
#include "kiv_tests/test_system.h"
#include "platform/file_io.h"
#include "platform/host_system.h"
#include "platform/sqlite.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/kiv_home.h"
#include "testkit/scratch_dir.h"

namespace kiv {
namespace {

// An upper bound on waiting for other writers, not a sleep. The helper below starts a new deadline
// from it on each call, so a slow first enqueue takes no time from the next.
constexpr std::chrono::milliseconds kBusyWait{5000};

// The views are only needed until the call returns, so callers may pass temporaries such as
// std::to_string(i).
Enqueued enqueue(const std::filesystem::path& spool, std::string_view from_id,
                 std::string_view body, std::string_view once_key) {
  return enqueue_message(spool, {.from_id = from_id, .body = body, .once_key = once_key},
                         Deadline::after(kBusyWait));
}

UNIT_TEST(spool_enqueue_creates_database_and_appends_rows_verbatim) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto spool = home.path() / kSpoolFileName;
  // Quotes and SQL in the body must arrive as data.
  const std::string hostile = "it's \"quoted\"'); DROP TABLE messages; --";
  enqueue(spool, kVersionChangeSender, "first", "k1");
  enqueue(spool, "someone-else", "not a version change", "k2");
  enqueue(spool, kVersionChangeSender, hostile, "k3");
  // Three rows went in, but the one from "someone-else" must not count, so 2 is right and 3 would
  // mean the sender is ignored.
  CHECK_EQ(testkit::count_version_changes(spool), std::int64_t{2}, "version-change rows");
  CHECK_EQ(testkit::latest_version_change(spool), std::optional(hostile), "newest body");
  // Creating the spool leaves nothing else behind in the perch.
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    // A leftover journal or staging name would show up here as a second entry.
    CHECK_MSG(entry.path() == spool, "left behind: {}", entry.path().string());
  }
}

UNIT_TEST(spool_enqueue_racing_first_writers_lose_no_row) {
  // runner::skip does not return, so under Wine nothing below runs.
  if (const auto wine = platform::wine_version()) {
    // Measured with Wine 8.0 beside two busy loops. Re-measure with
    // `wine sqlite_publish_race.exe MODE 40`, MODE one of plain, publish,
    // publish-retry, publish-retry-links.
    runner::skip(fmt::format(
        "Wine {} loses a committed row here now and then (2 of 20 runs: 7 rows of 8, no error). "
        "SQLite alone, eight writer threads a round into a new database (sqlite_publish_race): "
        "each opening it, 0 of 30 rounds fail; published by a hard link whose staging name is "
        "then deleted, as here, 3 of 30 (attempt to write a readonly database); with such a "
        "failure tried again on a new connection, as kiv does, 0 of 40; and with the links of "
        "the database and its journal read before each insert, as kiv does, 6 of 40 lose rows "
        "silently. A handle open on the journal while its writer deletes it leaves it in place "
        "under Wine, and the next connection takes it for a hot journal and undoes that commit. "
        "Whether Windows itself keeps such a name is not known: run this there",
        *wine));
  }
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto spool = home.path() / kSpoolFileName;
  // All start before the spool exists: one links its new spool into place,
  // the others must append to it instead of losing their message.
  std::vector<std::thread> writers;
  // Sized before any thread starts and never resized: each writer assigns only its own slot, so no
  // lock is needed.
  std::vector<std::string> errors(8);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // The index is captured by value because the loop goes on changing its own; the rest is shared
    // by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, i] {
      // An exception leaving a thread's function would end the whole process, so it is kept as
      // text and checked on the main thread.
      try {
        enqueue(spool, kVersionChangeSender, "block " + std::to_string(i), std::to_string(i));
      } catch (const std::exception& error) {
        errors[i] = error.what();
      }
    });
  }
  // All joins come before the first check: the slots may be read only once their writers are done,
  // and destroying a thread that is still joinable terminates the program.
  for (auto& writer : writers) writer.join();
  for (const auto& error : errors) CHECK_MSG(error.empty(), "enqueue failed: {}", error);
  // Bodies and keys differ for each writer, so no message can pass for a repeat, and fewer than 8
  // rows means one was lost.
  CHECK_EQ(testkit::count_version_changes(spool), std::int64_t{8}, "rows");
}

UNIT_TEST(spool_enqueue_appends_to_a_spool_another_run_is_publishing) {
  // Another run has linked its new spool into place and not yet dropped its
  // staging name: the spool's second name is kiv's own, beside it. Any other
  // second name is still refused.
  struct Row {
    std::string second_name;
    bool refused;
  };
  const std::vector<Row> rows = {{spool_staging_prefix() + "4242-17", false},
                                 {"spool-copy.db", true}};
  for (const Row& row : rows) {
    const auto home = testkit::scratch_dir("kiv-test-");
    const auto spool = home.path() / kSpoolFileName;
    // Creates the spool, so that the hard link below has a file to name a second time.
    enqueue(spool, kVersionChangeSender, "first", "k1");
    std::filesystem::create_hard_link(spool, home.path() / row.second_name);
    std::string error;
    try {
      // Body and key are both new, so a row missing afterwards comes from the refusal and not from
      // the once-per-key rule.
      enqueue(spool, kVersionChangeSender, "second", "k2");
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    CHECK_EQ(!error.empty(), row.refused, "refused with a second name {}: {}", row.second_name,
             error);
    // The first row must survive either way: 1 when the second message was refused, 2 when it was
    // appended.
    CHECK_EQ(testkit::count_version_changes(spool), std::int64_t{row.refused ? 1 : 2},
             "rows with a second name {}", row.second_name);
  }
}

// The table made here has an extra to_id column and none for a key, so the enqueue has to work
// with a layout it did not create.
UNIT_TEST(spool_enqueue_uses_an_existing_table_with_other_columns) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto spool = home.path() / kSpoolFileName;
  {
    auto db = runner::require(
        platform::SqliteDatabase::open(spool.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
        "create spool");
    const auto error = db.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT, to_id TEXT DEFAULT 'agent')");
    CHECK_MSG(!error, "create table: {}", error.value_or(""));
  }
  enqueue(spool, kVersionChangeSender, "block", "k");
  CHECK_EQ(testkit::latest_version_change(spool), std::optional<std::string>("block"), "body");
}

// One way to break the spool's path, with the error text it must give. The expected start is step,
// path and reason joined, as in "BEGIN IMMEDIATE <spool>: file is not a database".
struct FailureCase {
  std::string_view name;
  // Lays out the fault in `home` (a link's target in `outside`); returns the spool's path.
  std::function<std::filesystem::path(const std::filesystem::path& home,
                                      const std::filesystem::path& outside)>
      make_fault;
  std::string_view step;  // the message's start, before the spool's path
  // Follows the path with nothing in between, so it brings its own separator, or a suffix such as
  // "-wal" that turns the spool's path into its companion's.
  std::string_view reason;
};

UNIT_TEST(spool_enqueue_failure_names_the_step_and_the_spool_and_adds_nothing) {
  const std::vector<FailureCase> cases = {
      {"a directory",
       [](const auto& home, const auto&) {
         std::filesystem::create_directories(home / kSpoolFileName);
         return home / kSpoolFileName;
       },
       "", " is a directory, not a regular file"},
      {"not a database",
       [](const auto& home, const auto&) {
         // SQLite reads the header lazily: opening this file succeeds, and the fault surfaces at
         // the first statement, hence the BEGIN IMMEDIATE step.
         platform::write_file(home / kSpoolFileName, "garbage bytes");
         return home / kSpoolFileName;
       },
       "BEGIN IMMEDIATE ", ": file is not a database"},
      // The new spool is built under a private name; the message must name spool.db.
      {"a missing perch",
       [](const auto& home, const auto&) { return home / "gone" / kSpoolFileName; },
       "sqlite3_open_v2 ", ": unable to open database file"},
      {"a link out of the home",
       [](const auto& home, const auto& outside) {
         // The target is never created, so following the link while creating the spool would leave
         // a file in `outside`, which the loop below checks for.
         testing::make_symlink(outside / "precious.db", home / kSpoolFileName);
         return home / kSpoolFileName;
       },
       "open ", " (a symbolic link, not followed)"},
      {"a perch that is a link out of the home",
       [](const auto& home, const auto& outside) {
         testing::make_directory_symlink(outside, home / "linked");
         return home / "linked" / kSpoolFileName;
       },
       "sqlite3_open_v2 ", ": unable to open database file"},
      // An existing spool has its companions looked at before SQLite opens them.
      {"a journal that is a link out of the home",
       [](const auto& home, const auto& outside) {
         // SQLite takes an empty file for an empty database, so the journal link is the only fault
         // here.
         platform::write_file(home / kSpoolFileName, "");
         testing::make_symlink(outside / "precious-journal",
                               home / (std::string(kSpoolFileName) + "-journal"));
         return home / kSpoolFileName;
       },
       "open ", "-journal (a symbolic link, not followed)"},
      {"a write-ahead log with a second name",
       [](const auto& home, const auto&) {
         platform::write_file(home / kSpoolFileName, "");
         platform::write_file(home / "other-name", "");
         std::filesystem::create_hard_link(home / "other-name",
                                           home / (std::string(kSpoolFileName) + "-wal"));
         return home / kSpoolFileName;
       },
       "refused ", "-wal: a hard link (2 names for one file), not written through"},
  };
  for (const auto& c : cases) {
    const auto home = testkit::scratch_dir("kiv-test-");
    const auto outside = testkit::scratch_dir("kiv-test-");
    const auto spool = c.make_fault(home.path(), outside.path());
    // Stays in place if nothing is thrown, and matches no expected start, so an enqueue that
    // wrongly succeeds fails the check.
    std::string error = "(no error)";
    try {
      enqueue(spool, kVersionChangeSender, "block", "k");
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    // Only the start is compared; whatever detail follows the reason is left open.
    CHECK_MSG(error.starts_with(std::string(c.step) + spool.string() + std::string(c.reason)),
              "{}: got {}", c.name, error);
    CHECK_EQ(testkit::count_version_changes(spool), std::int64_t{0}, "{}: rows", c.name);
    CHECK_MSG(std::filesystem::is_empty(outside.path()), "{}: written outside the home", c.name);
  }
}

// Describes the second of two enqueues; the first is always "block" with "k1". A repeat is
// recognised only when body and key both match, so changing either one adds a row.
struct OnceCase {
  std::string_view name;
  std::string_view second_body;
  std::string_view second_key;
  Enqueued second;
  // Total after both attempts, the first one included.
  std::int64_t rows;
};

UNIT_TEST(spool_enqueue_adds_a_message_once_per_key) {
  const std::vector<OnceCase> cases = {
      {"same body, same key: a repeated attempt", "block", "k1", Enqueued::already_queued, 1},
      {"same body, new key: a new reminder", "block", "k2", Enqueued::added, 2},
      {"new body, same key", "other block", "k1", Enqueued::added, 2},
  };
  for (const auto& c : cases) {
    const auto home = testkit::scratch_dir("kiv-test-");
    const auto spool = home.path() / kSpoolFileName;
    CHECK_MSG(enqueue(spool, kVersionChangeSender, "block", "k1") == Enqueued::added, "{}", c.name);
    CHECK_MSG(enqueue(spool, kVersionChangeSender, c.second_body, c.second_key) == c.second,
              "{}: second attempt", c.name);
    CHECK_EQ(testkit::count_version_changes(spool), c.rows, "{}: rows", c.name);
  }
}

UNIT_TEST(spool_enqueue_gives_up_on_a_held_spool_after_its_wait) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto spool = home.path() / kSpoolFileName;
  enqueue(spool, kVersionChangeSender, "first", "k1");
  // A second connection plays the other process. It opens without the create flag because the
  // spool already exists.
  auto holder = runner::require(
      platform::SqliteDatabase::open(spool.string(), SQLITE_OPEN_READWRITE), "open spool");
  // exec returns an error or nothing, so the negation means the lock was taken.
  CHECK_MSG(!holder.exec("BEGIN EXCLUSIVE"), "BEGIN EXCLUSIVE");
  std::string error = "(no error)";
  try {
    // Bypasses the helper to wait 50 ms instead of 5000, since the lock is held throughout and the
    // whole wait is spent.
    enqueue_message(spool, {.from_id = kVersionChangeSender, .body = "second", .once_key = "k2"},
                    Deadline::after(std::chrono::milliseconds(50)));
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  CHECK_MSG(error.find(spool.string() + ": database is locked") != std::string::npos, "got: {}",
            error);
  // Releases the lock before counting, as an exclusive transaction outside WAL mode shuts out
  // readers too.
  CHECK_MSG(!holder.exec("COMMIT"), "COMMIT");
  CHECK_EQ(testkit::count_version_changes(spool), std::int64_t{1}, "rows");
}

}  // namespace
}  // namespace kiv
