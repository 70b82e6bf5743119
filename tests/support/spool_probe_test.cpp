/*
 * Runs the two spool probes against real files in a throw-away home and checks the newest
 * version-change body and the number of such rows. Cases that touch the disk hold a UnitFrame, put
 * a database at the spool's path with make_spool, or something else there by hand, and read it
 * back through probe. A spool with nothing to read gives no text and a count of 0, while a newest
 * row with an unusable body gives no text but still counts.
 */
#include "support/spool_probe.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "support/perch_fixtures.h"
#include "support/testdata/unit_frame.h"
#include "testkit/kiv_home.h"

namespace {

namespace fs = std::filesystem;
using support::spool_latest_version_change;
using support::spool_version_change_count;
using support::testing::UnitFrame;
using Text = std::optional<std::string>;

constexpr std::string_view kPerch = "test-kiv";
// Here id is an alias of SQLite's rowid: rows inserted without an id are given one, and a table
// scan meets them in id order. The case on row order therefore declares a table of its own.
constexpr std::string_view kMessages =
    "CREATE TABLE messages(id INTEGER PRIMARY KEY, from_id TEXT, to_id TEXT, body TEXT);";

// Creates perch `kPerch`'s spool in `home` and runs `sql` in it, as kiv would.
void make_spool(const fs::path& home, std::string_view sql) {
  // SQLite creates a missing database file but not its parent directories, so the open below would
  // fail without this.
  fs::create_directories(testkit::perch_dir(home, kPerch));
  auto db =
      runner::require(platform::SqliteDatabase::open(testkit::spool_path(home, kPerch).string(),
                                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
                      "create the spool");
  // The error text is present only on failure; value_or gives the message something to format
  // otherwise.
  const auto error = db.exec(std::string(sql));
  CHECK_MSG(!error, "spool fixture SQL failed: {}", error.value_or(""));
}

// `bytes` as an SQL blob literal's hex digits, so any bytes reach the table unchanged.
std::string hex_of(std::string_view bytes) {
  std::string hex;
  // unsigned char keeps bytes from 0x80 up positive, so 0xC3 becomes "C3" and not a negative
  // number. The zero padding makes a newline "0A": a blob literal needs two digits for each byte.
  for (const unsigned char c : bytes) hex += fmt::format("{:02X}", c);
  return hex;
}

// Both probes of perch `kPerch` in `home`.
struct Probe {
  Text latest;
  std::int64_t count;
};

// Asking both questions of the same home lets a case tell "no such row" (none, 0) from "newest row
// unreadable" (none, 2).
Probe probe(const fs::path& home) {
  return {spool_latest_version_change(home, kPerch), spool_version_change_count(home, kPerch)};
}

UNIT_TEST(spool_probe_spool_path_is_inside_the_perch) {
  // generic_string uses forward slashes on Windows too, so one literal serves every platform.
  CHECK_EQ(testkit::spool_path("/home", "test-kiv").generic_string(),
           "/home/kivery/test-kiv/spool.db", "spool path");
}

// Two stages in one home: first no perch at all, then a perch without a spool. The probes must
// return at their existence check, before SQLite gets a chance to create the file.
UNIT_TEST(spool_probe_without_a_perch_reads_nothing_and_creates_nothing) {
  UnitFrame frame;
  const auto [latest, count] = probe(frame.path());
  CHECK_EQ(latest, Text(), "latest without a perch");
  CHECK_EQ(count, std::int64_t{0}, "count without a perch");
  CHECK_MSG(!fs::exists(frame.path() / "kivery"), "no perch directory appears");

  support::make_perch(frame.path(), kPerch);
  const auto [latest_in_perch, count_in_perch] = probe(frame.path());
  CHECK_EQ(latest_in_perch, Text(), "latest in a perch kiv never touched");
  CHECK_EQ(count_in_perch, std::int64_t{0}, "count in a perch kiv never touched");
  CHECK_MSG(!fs::exists(testkit::spool_path(frame.path(), kPerch)), "no spool.db appears");
}

UNIT_TEST(spool_probe_reads_none_from_spools_without_version_changes) {
  struct Row {
    std::string_view what;
    std::string sql;
  };
  // In these rows the file exists, so the query itself has to cope with what it finds. The last
  // one pins the sender comparison: different case or a trailing space is a different sender.
  const std::vector<Row> rows = {
      {"an empty database", ""},
      {"no messages table", "CREATE TABLE other(id INTEGER);"},
      {"an empty messages table", std::string(kMessages)},
      {"only other senders", std::string(kMessages) +
                                 "INSERT INTO messages(from_id, body) VALUES "
                                 "('echo-commune', 'a'), ('Version-Change', 'b'), "
                                 "('version-change ', 'c');"},
  };
  for (const auto& row : rows) {
    // A new frame for each row: the previous home is gone and its lock released by then, so no
    // table is left over from the row before.
    UnitFrame frame;
    make_spool(frame.path(), row.sql);
    const auto [latest, count] = probe(frame.path());
    CHECK_EQ(latest, Text(), "latest with {}", row.what);
    CHECK_EQ(count, std::int64_t{0}, "count with {}", row.what);
  }
}

UNIT_TEST(spool_probe_latest_is_the_greatest_id_whatever_the_insertion_order) {
  UnitFrame frame;
  // The last row inserted has id 5 and the greatest id, 12, belongs to another sender, so 9 is
  // found only by filtering on the sender before taking the maximum. The count leaves out 12 and
  // gives 4.
  make_spool(frame.path(),
             std::string(kMessages) +
                 "INSERT INTO messages(id, from_id, body) VALUES (3, 'version-change', 'three');"
                 "INSERT INTO messages(id, from_id, body) VALUES (9, 'version-change', 'nine');"
                 "INSERT INTO messages(id, from_id, body) VALUES (12, 'other', 'twelve');"
                 "INSERT INTO messages(id, from_id, body) VALUES (1, 'version-change', 'one');"
                 "INSERT INTO messages(id, from_id, body) VALUES (5, 'version-change', 'five');");
  const auto [latest, count] = probe(frame.path());
  CHECK_EQ(latest, Text("nine"), "the body of the greatest version-change id");
  CHECK_EQ(count, std::int64_t{4}, "version-change rows");
}

UNIT_TEST(spool_probe_orders_by_the_id_column_not_by_row_order) {
  // Here id is an ordinary column, so storage order and id order differ.
  UnitFrame frame;
  // seq numbers the rows 1 and 2 as they are inserted, so id 20 is stored ahead of id 10. Taking
  // the last stored row would return "older".
  make_spool(frame.path(),
             "CREATE TABLE messages(seq INTEGER PRIMARY KEY, id INTEGER, from_id TEXT, body TEXT);"
             "INSERT INTO messages(id, from_id, body) VALUES (20, 'version-change', 'newest');"
             "INSERT INTO messages(id, from_id, body) VALUES (10, 'version-change', 'older');");
  CHECK_EQ(probe(frame.path()).latest, Text("newest"), "greatest id, inserted first");
}

// The older row holds good text on purpose: the greatest id is chosen first and its body judged
// afterwards, with no falling back to "old". Counting goes by sender alone, hence 2.
UNIT_TEST(spool_probe_reads_none_for_a_body_that_is_not_valid_text_but_counts_it) {
  struct Row {
    std::string_view what;
    std::string_view body;
  };
  // Each body is spliced in as an SQL expression, so it picks its own storage type. X'7B7D' would
  // be readable as "{}" but is a blob; C0AF is an overlong form and EDA080 a lone surrogate, and
  // CAST relabels such bytes as text without checking them.
  for (const Row row : {Row{"a NULL body", "NULL"}, Row{"a blob body", "X'7B7D'"},
                        Row{"invalid UTF-8", "CAST(X'C0AF' AS TEXT)"},
                        Row{"a surrogate", "CAST(X'EDA080' AS TEXT)"}}) {
    UnitFrame frame;
    make_spool(frame.path(),
               std::string(kMessages) +
                   "INSERT INTO messages(id, from_id, body) VALUES (1, 'version-change', 'old');" +
                   "INSERT INTO messages(id, from_id, body) VALUES (2, 'version-change', " +
                   std::string(row.body) + ");");
    const auto [latest, count] = probe(frame.path());
    CHECK_EQ(latest, Text(), "latest with {} in the newest row", row.what);
    CHECK_EQ(count, std::int64_t{2}, "count with {}", row.what);
  }
}

UNIT_TEST(spool_probe_returns_a_text_body_byte_for_byte) {
  UnitFrame frame;
  // Markup, line breaks, a two-byte and a three-byte character and a final newline: trimming or
  // re-encoding would show.
  const std::string body = "<qrx-version-changelog>\n<old>1.10.9</old>\ncaf\xC3\xA9 \xE2\x80\x94\n";
  // The hex literal avoids SQL quoting, and the CAST makes the stored value text; left as a blob
  // it would read as none.
  make_spool(frame.path(), std::string(kMessages) +
                               "INSERT INTO messages(id, from_id, body) VALUES "
                               "(1, 'version-change', CAST(X'" +
                               hex_of(body) + "' AS TEXT));");
  CHECK_EQ(probe(frame.path()).latest, Text(body), "the body as stored");
}

UNIT_TEST(spool_probe_reads_nothing_from_a_file_that_is_not_a_database) {
  UnitFrame frame;
  const auto path = testkit::spool_path(frame.path(), kPerch);
  fs::create_directories(path.parent_path());
  // Longer than SQLite's 100-byte file header, so the content is wrong rather than cut short. A
  // file of zero bytes would count as an empty database.
  const std::string garbage(2048, 'g');
  platform::write_file(path, garbage);
  const auto [latest, count] = probe(frame.path());
  CHECK_EQ(latest, Text(), "latest from garbage");
  CHECK_EQ(count, std::int64_t{0}, "count from garbage");
  CHECK_EQ(platform::read_file(path), Text(garbage), "the file is left unchanged");

  // The file has to go first, because create_directory does not replace one.
  fs::remove(path);
  fs::create_directory(path);
  const auto [latest_dir, count_dir] = probe(frame.path());
  CHECK_EQ(latest_dir, Text(), "latest from a directory");
  CHECK_EQ(count_dir, std::int64_t{0}, "count from a directory");
}

}  // namespace
