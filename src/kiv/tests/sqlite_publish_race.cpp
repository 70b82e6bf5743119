// Eight writers racing to add one row each to a database that does not exist
// yet, with SQLite alone (no kiv): a measure of whether a file system (or
// Wine) keeps SQLite's rollback journal whole under concurrent first writers.
//
//   sqlite_publish_race plain|publish|publish-retry|publish-retry-links [ROUNDS [WRITERS]]
//
// plain:   every writer opens the database (creating it) and inserts in a
//          BEGIN IMMEDIATE transaction.
// publish: a writer that finds no database builds one under a private name
//          without a journal, hard-links it into place and deletes the
//          private name; a writer whose link loses inserts as in plain.
// publish-retry: as publish, and a failed insert is tried again up to four
//          times on a new connection, as kiv does.
// publish-retry-links: as publish-retry, and before each insert the links
//          of the database and of its journal are read, as kiv does (a
//          handle is opened on each for a moment).
// Prints each failed round and "F of R rounds failed"; exits 1 when any did.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/executable.h"
#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "testkit/scratch_dir.h"

namespace {

enum class Mode { plain, publish, publish_retry, publish_retry_links };

constexpr int kBusyTimeoutMs = 5000;
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// Runs `sql` on `path` in one connection; returns the failed step and
// SQLite's reason, or an empty text.
std::string run_sql(const std::filesystem::path& path, const std::string& sql) {
  auto opening = platform::SqliteDatabase::open_or_reason(platform::path_text(path), kOpenFlags);
  if (!opening.database)
    return "sqlite3_open_v2: " + opening.reason;
  auto& db = *opening.database;
  if (!db.set_busy_timeout(kBusyTimeoutMs))
    return "sqlite3_busy_timeout: " + db.last_error();
  if (auto error = db.exec(sql)) {
    static_cast<void>(db.exec("ROLLBACK"));
    return *error;
  }
  return {};
}

std::string insert_sql(int writer, std::string_view before) {
  return std::string(before) +
         "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT);"
         "INSERT INTO messages (body) VALUES ('writer " +
         std::to_string(writer) + "');";
}

// Reads the links of the database and its journal where they are there;
// what fails is of no interest here.
void read_links(const std::filesystem::path& db) {
  for (const char* suffix : {"", "-journal"}) {
    const auto file = std::filesystem::path(db) += suffix;
    try {
      if (platform::regular_file_exists(file))
        static_cast<void>(platform::links_at(file));
    } catch (const std::exception&) {
      // Gone meanwhile.
    }
  }
}

std::string append(const std::filesystem::path& db, int writer, Mode mode) {
  const int tries = mode == Mode::publish_retry || mode == Mode::publish_retry_links ? 5 : 1;
  std::string failure;
  for (int i = 0; i < tries; ++i) {
    if (mode == Mode::publish_retry_links)
      read_links(db);
    failure = run_sql(db, insert_sql(writer, "BEGIN IMMEDIATE;") + "COMMIT;");
    if (failure.empty())
      return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10 << i));
  }
  return failure;
}

// Builds a database with the writer's row under a private name and links it
// into place, or appends when another writer's link came first; returns
// what failed, or an empty text.
std::string publish_or_append(const std::filesystem::path& db, int writer, Mode mode) {
  std::error_code error;
  if (!std::filesystem::exists(db, error)) {
    const auto staging = db.parent_path() / (".new-" + std::to_string(writer));
    if (auto failure = run_sql(staging, insert_sql(writer, "PRAGMA journal_mode=OFF;"));
        !failure.empty()) {
      return "build " + platform::path_text(staging) + ": " + failure;
    }
    std::filesystem::create_hard_link(staging, db, error);
    std::error_code removal;
    std::filesystem::remove(staging, removal);
    if (removal)
      return "remove " + platform::path_text(staging) + ": " + removal.message();
    if (!error)
      return {};
  }
  return append(db, writer, mode);
}

// One round in a new directory; returns what went wrong, or an empty text.
std::string round(Mode mode, int writers) {
  const auto dir = testkit::scratch_dir("sqlite-race-");
  const auto db = dir.path() / "spool.db";
  std::vector<std::string> errors(static_cast<std::size_t>(writers));
  {
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int i = 0; i < writers; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        errors[static_cast<std::size_t>(i)] =
            mode == Mode::plain ? append(db, i, mode) : publish_or_append(db, i, mode);
      });
    }
    go.store(true);
  }
  std::string failures;
  for (int i = 0; i < writers; ++i) {
    if (!errors[static_cast<std::size_t>(i)].empty())
      failures +=
          "  writer " + std::to_string(i) + ": " + errors[static_cast<std::size_t>(i)] + "\n";
  }
  auto opening =
      platform::SqliteDatabase::open_or_reason(platform::path_text(db), SQLITE_OPEN_READONLY);
  if (!opening.database)
    return failures + "  count: " + opening.reason + "\n";
  auto count =
      platform::SqliteStatement::prepare(*opening.database, "SELECT count(*) FROM messages");
  if (!count || count->step() != SQLITE_ROW)
    return failures + "  count: " + opening.database->last_error() + "\n";
  if (const auto rows = count->column_int64(0); rows != writers)
    failures += "  rows: " + std::to_string(rows.value_or(-1)) + "\n";
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode_name = argc > 1 ? argv[1] : "";
  const std::array<std::pair<std::string_view, Mode>, 4> modes = {
      {{"plain", Mode::plain},
       {"publish", Mode::publish},
       {"publish-retry", Mode::publish_retry},
       {"publish-retry-links", Mode::publish_retry_links}}};
  const auto named = std::find_if(modes.begin(), modes.end(),
                                  [&](const auto& entry) { return entry.first == mode_name; });
  if (named == modes.end()) {
    std::fprintf(stderr,
                 "usage: sqlite_publish_race plain|publish|publish-retry|publish-retry-links "
                 "[ROUNDS [WRITERS]]\n");
    return 2;
  }
  const Mode mode = named->second;
  try {
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 30;
    const int writers = argc > 3 ? std::stoi(argv[3]) : 8;
    int failed = 0;
    for (int r = 1; r <= rounds; ++r) {
      if (const auto failures = round(mode, writers); !failures.empty()) {
        ++failed;
        std::printf("round %d failed:\n%s", r, failures.c_str());
      }
    }
    std::printf("%d of %d rounds failed (%s, %d writer threads)\n", failed, rounds,
                std::string(mode_name).c_str(), writers);
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sqlite_publish_race: %s\n", error.what());
    return 2;
  }
}
