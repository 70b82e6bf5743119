/*
 * Checks the text that describes a home directory and a finished run, by building small homes and
 * comparing parts of the account. Most cases fill a fresh UnitFrame with files, databases or
 * links, call describe_home with an empty indent, and search the result for exact lines. The
 * expected counts follow from the limits in the implementation (300 entries, 20 spools, 20 rows,
 * 32 levels), so changing a limit means reworking the numbers here. The last case hands
 * account_of_run a command and a result made by hand, so no child process runs.
 */
#include "support/run_account.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/entry_status.h"
#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "support/testdata/unit_frame.h"
#include "testkit/scoped_variable.h"
#include "testkit/text.h"

namespace {

namespace fs = std::filesystem;
using support::describe_home;
using support::KivCommand;
using support::testing::UnitFrame;
using testkit::contains;

// Runs `sql` in a new database at `path`, as kiv would create a spool.
void make_database(const fs::path& path, const std::string& sql) {
  // SQLite creates a missing database file but not the directories above it, so these must exist
  // before the open.
  fs::create_directories(path.parent_path());
  auto db = runner::require(
      platform::SqliteDatabase::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
      "create the database");
  // `exec` hands back an error text, or nothing on success. Checking it here keeps a mistake in a
  // fixture's SQL from showing up later as a puzzling account.
  const auto error = db.exec(sql);
  CHECK_MSG(!error, "fixture SQL failed: {}", error.value_or(""));
}

// The rows go in as 7, 3, 4, 5 and must come out by id. The TEXT columns turn the numbers into
// text, so 2.5 is shown quoted and 12 as a body of 2 bytes, while the blobs stay blobs and are
// shown in hex.
UNIT_TEST(describe_home_lists_paths_sizes_sentinel_and_spool_rows) {
  UnitFrame frame;
  const fs::path& home = frame.path();
  platform::write_file(home / "last-seen-version.json", R"({"version":"1.10.9"})");
  platform::write_file(home / "CHANGELOG.md", std::string(312, 'c'));
  make_database(home / "kivery/p/spool.db",
                "CREATE TABLE messages(id INTEGER PRIMARY KEY, from_id TEXT, body TEXT);"
                "INSERT INTO messages VALUES (7, 'version-change', '<block>\nsecond line');"
                "INSERT INTO messages VALUES (3, 'other', NULL);"
                "INSERT INTO messages VALUES (4, x'76632d1b0a', 12);"
                "INSERT INTO messages VALUES (5, 2.5, x'00ff');");
  const std::string text = describe_home(home, "");
  // Paths sort by bytes, so the capital C comes before "kivery". The prefix stops ahead of
  // spool.db because that line carries the database's size, which this test does not fix.
  const std::string expected_start =
      "  CHANGELOG.md  312 bytes\n"
      "  kivery/\n"
      "  kivery/p/\n";
  CHECK_MSG(text.starts_with(expected_start), "listing, sorted by path:\n{}", text);
  // The body of id 7 counts 19 bytes, 7 for "<block>", 1 for the line feed and 11 for "second
  // line", although the account prints just its first line.
  for (const std::string_view line :
       {"  last-seen-version.json  20 bytes\n", "sentinel: \"{\\\"version\\\":\\\"1.10.9\\\"}\"\n",
        "kivery/p/spool.db: 4 rows in messages\n"
        "  id 3, from_id \"other\", body NULL\n"
        "  id 4, from_id BLOB of 5 bytes x'76632d1b0a', body 2 bytes: 12\n"
        "  id 5, from_id \"2.5\", body BLOB of 2 bytes x'00ff'\n"
        "  id 7, from_id \"version-change\", body 19 bytes: <block>\n"}) {
    CHECK_MSG(contains(text, line), "the account has {}:\n{}", runner::quoted(line), text);
  }
  CHECK_MSG(!contains(text, "second line"), "only a body's first line is shown:\n{}", text);
}

UNIT_TEST(describe_home_lists_a_name_with_control_bytes_as_one_escaped_line) {
  UnitFrame frame;
  const fs::path& home = frame.path();
  // A line feed and an escape in a name: one escaped line, not two.
  const fs::path odd = home / "nl\nname\x1b[2J";
  // A file system may refuse such a name. That says nothing about the listing, so the case is
  // skipped rather than failed.
  try {
    platform::write_file(odd, "");
  } catch (const std::exception& error) {
    runner::skip(fmt::format("this file system refuses control bytes in a name: {}", error.what()));
  }
  const std::string text = describe_home(home, "");
  // Looks for the escaped form and also for the raw line feed, since an account holding both would
  // pass the first half alone.
  CHECK_MSG(contains(text, "  nl\\u{a}name\\u{1b}[2J  0 bytes\n") && !contains(text, "nl\nname"),
            "the name as one escaped line:\n{}", text);
}

UNIT_TEST(describe_home_describes_odd_files_without_error_and_creates_nothing) {
  UnitFrame frame;
  const fs::path& home = frame.path();
  make_database(home / "kivery/no-table/spool.db", "CREATE TABLE other(x);");
  fs::create_directories(home / "kivery/garbage");
  platform::write_file(home / "kivery/garbage/spool.db", "this is not a database");
  // The garbage file gets SQLite's own message and not "cannot be opened": SQLite does not read
  // the file's header on opening, so the error appears when the query is prepared.
  std::vector<std::string> expected{"kivery/no-table/spool.db: no such table: messages\n",
                                    "kivery/garbage/spool.db: file is not a database\n",
                                    "sentinel: (no regular file)\n"};
  // Links any user may make and FIFOs come with a POSIX file system.
  const bool posix = platform::posix_file_system();
  if (posix) {
    fs::create_directories(home / "kivery/linked");
    // The walk picks spools by file name, so this link counts as one. It must be turned down
    // before SQLite sees it, because opening it would follow the link.
    fs::create_symlink(home / "nowhere", home / "kivery/linked/spool.db");
    // The expected line ends right after the target, with no "(dangling)", so this relies on
    // /etc/hostname existing on the machine.
    fs::create_symlink("/etc/hostname", home / "outside");
    platform::make_fifo(home / "pipe");
    expected.insert(
        expected.end(),
        {fmt::format("kivery/linked/spool.db -> {}/nowhere (dangling)\n", home.string()),
         "kivery/linked/spool.db: not a regular file; not opened\n", "outside -> /etc/hostname\n",
         "pipe  (not a regular file: mode 10000)\n"});
  }
  const std::string text = describe_home(home, "");
  for (const std::string& line : expected) {
    CHECK_MSG(contains(text, line), "the account has {}:\n{}", runner::quoted(line), text);
  }
  CHECK_MSG(!fs::exists(home / "kivery/no-table/spool.db-journal"), "no journal was left");
  // Stands after the checks above so that the database lines are tested on every system; the check
  // below needs the links.
  if (!posix)
    runner::skip("the database lines passed; no links or FIFO made: this file system has neither");
  // `symlink_status` does not follow links, so anything at all at that path, even another link,
  // would fail the check.
  CHECK_MSG(!fs::exists(fs::symlink_status(home / "nowhere")),
            "the dangling link's target was not created");
}

UNIT_TEST(describe_home_sums_up_a_flooded_spool) {
  UnitFrame frame;
  std::string sql = "CREATE TABLE messages(id INTEGER PRIMARY KEY, from_id TEXT, body TEXT);";
  // Five rows more than the 20 shown: ids 1 to 20 are printed, and 25 - 20 = 5 are summed up,
  // while the heading still counts 25.
  for (int i = 1; i <= 25; ++i)
    sql += fmt::format("INSERT INTO messages VALUES ({}, 'f', 'b');", i);
  make_database(frame.path() / "kivery/p/spool.db", sql);
  const std::string text = describe_home(frame.path(), "");
  CHECK_MSG(contains(text, "25 rows in messages\n") && contains(text, "id 20, ") &&
                !contains(text, "id 21, ") && contains(text, "  ... and 5 more rows\n"),
            "twenty rows, then the count of the rest:\n{}", text);
}

// The paths come to 453, of which 300 are listed, leaving 453 - 300 = 153. "crowd" sorts before
// "kivery" and "last-seen-version.json", so the listing is used up inside crowd/.
UNIT_TEST(describe_home_sums_up_a_crowded_home_after_three_hundred_entries) {
  UnitFrame frame;
  const fs::path& home = frame.path();
  platform::write_file(home / "last-seen-version.json", R"({"version":"1.10.9"})");
  fs::create_directory(home / "crowd");
  for (int i = 0; i < 400; ++i) platform::write_file(home / "crowd" / fmt::format("f{:03}", i), "");
  for (int i = 0; i < 25; ++i)
    make_database(home / fmt::format("kivery/p{:02}/spool.db", i), "CREATE TABLE other(x);");
  // 1 + 400 + 1 + 25 * 2 + 1 paths below the home.
  const std::string text = describe_home(home, "");
  std::size_t listed = 0;
  // The leading line feed ties each match to the start of a line, and the "f" passes over the line
  // for crowd/ itself. Searching on from `at + 1` keeps the same line from being counted twice.
  for (std::size_t at = text.find("\n  crowd/f"); at != std::string::npos;
       at = text.find("\n  crowd/f", at + 1)) {
    ++listed;
  }
  CHECK_EQ(listed, std::size_t{299}, "crowd/ and the first 299 of its files make 300 entries");
  // The files are numbered from f000, so the 299th is f298.
  CHECK_MSG(contains(text, "  crowd/f298  0 bytes\n  \u2026 153 more\n"),
            "the count of the rest follows the 300th entry:\n{}", text.substr(0, 2000));
  // The sentinel and the spools fall outside the 300 listed entries and are reported all the same,
  // because they are gathered apart from the listing. Spools p00 to p19 make twenty, and p20 to
  // p24 are the 5 left over.
  CHECK_MSG(contains(text, "sentinel: \"{\\\"version\\\"") &&
                contains(text, "kivery/p19/spool.db: no such table") &&
                !contains(text, "kivery/p20/spool.db:") &&
                contains(text, "\u2026 5 more spool.db files\n"),
            "the sentinel, twenty spools and the count of the rest:\n{}",
            text.substr(text.find("sentinel:")));
}

UNIT_TEST(describe_home_lists_a_deep_home_32_levels_down_and_says_what_it_cut) {
  UnitFrame frame;
  const fs::path& home = frame.path();
  // Two chains: one of 40 levels (its 32nd directory is not entered), one
  // ending at level 32 (an empty directory there is not entered either).
  fs::path deep = home / "a";
  // "a" is level 1 and the loop adds 39 names, which makes 40. The loop for `shallow` adds 31 to
  // "b" and so ends exactly at level 32.
  for (int level = 1; level < 40; ++level) deep /= "d";
  fs::create_directories(deep);
  fs::path shallow = home / "b";
  for (int level = 1; level < 32; ++level) shallow /= "d";
  fs::create_directories(shallow);
  platform::write_file(home / "b" / "f", "x");
  const std::string text = describe_home(home, "");
  std::string deepest = "  a/";
  for (int level = 1; level < 32; ++level) deepest += "d/";
  // Level 32 is itself listed, since its parent at level 31 is still entered; what must be missing
  // is anything below it.
  CHECK_MSG(contains(text, deepest + "\n") && !contains(text, deepest + "d/"),
            "a/ down to level 32:\n{}", text);
  CHECK_MSG(contains(text, "  b/f  1 bytes\n"), "the other chain's file:\n{}", text);
  // One directory from each chain makes 2. The sentinel line has to follow directly, which also
  // shows that no directory was reported as unreadable.
  CHECK_MSG(contains(text,
                     "  (cut: 2 directories at the listing's depth limit of 32 levels not "
                     "entered)\nsentinel: (no regular file)\n"),
            "what was cut, before the sentinel:\n{}", text);
}

UNIT_TEST(account_of_run_names_the_command_environment_ending_and_output) {
  UnitFrame frame;
  // One guarded variable is unset and the other set, so both forms of the "inherited" line appear.
  // QRX_HOME is missing from that line because the command sets it itself.
  const testkit::ScopedVariable version("QRX_OVERRIDE_PKG_VERSION", std::nullopt);
  const testkit::ScopedVariable root("ZEDODE_PLUGIN_ROOT", "/the/root");
  KivCommand command("/bin/kiv");
  command.add_arg("version-remind").add_arg("1.10.9");
  command.set_env("QRX_HOME", frame.path()).remove_env("KIV_SESSION_ID");
  platform::ChildResult result;
  result.status = platform::ExitStatus::exited(1);
  // 100 KiB is 102400 bytes. The heading gives that full size, while the text keeps 102400 - 36928
  // = 65472 of them around the elision mark.
  result.err = std::string(100 * 1024, 'e');
  // Not empty but blank: stdout is left out when it holds nothing but white space, whereas stderr
  // is described in any case.
  result.out = " \n";
  result.duration = std::chrono::milliseconds(1500);
  const std::string text =
      support::account_of_run(command, "kiv version-remind subprocess", result, frame.path());
  const std::string expected_start = fmt::format(
      "kiv run: kiv version-remind subprocess\n"
      "  command: /bin/kiv version-remind 1.10.9\n"
      "  environment set: QRX_HOME={}\n"
      "  environment removed: KIV_SESSION_ID\n"
      "  inherited from the case: ZEDODE_PLUGIN_ROOT=/the/root QRX_OVERRIDE_PKG_VERSION unset\n"
      "  stdin: (none)\n"
      "  ended: exit status: 1 after 1.500 s\n"
      "  stderr (102400 bytes):\n"
      "    eeee",
      frame.path().string());
  CHECK_MSG(text.starts_with(expected_start), "the account begins:\n{}\ngot:\n{}", expected_start,
            text.substr(0, 1000));
  CHECK_MSG(contains(text, "[\u2026 36928 bytes elided \u2026]"), "a long stderr is elided");
  CHECK_MSG(text.size() < 70 * 1024, "the account stays small: {} bytes", text.size());
  // `substr(65000)` throws on a shorter string; the 65472 bytes kept from stderr make the text
  // long enough.
  CHECK_MSG(!contains(text, "stdout"), "blank stdout is left out:\n{}", text.substr(65000));
  CHECK_MSG(contains(text, fmt::format("  home after the run, {}:\n    (nothing)\n",
                                       frame.path().string())),
            "the empty home:\n{}", text.substr(65000));
}

}  // namespace
