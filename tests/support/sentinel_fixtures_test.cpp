/*
 * Checks the sentinel and changelog helpers against the bytes that land on disk. Writes are
 * verified through sentinel_bytes, which does no validation, and then often through read_sentinel,
 * so that an error in one direction cannot hide one in the other. Reading has two outcomes besides
 * text: none for content that is absent, a directory or not UTF-8, and a failed case for things
 * such as a FIFO or an oversized file. The final case covers the second outcome and also where the
 * failure is reported.
 */
#include "support/sentinel_fixtures.h"

#include <fmt/ranges.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/entry_status.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "support/testdata/unit_frame.h"
#include "testkit/shared_texts.h"

namespace {

namespace fs = std::filesystem;
using support::read_sentinel;
using support::testing::UnitFrame;
using Text = std::optional<std::string>;

// The bytes of the sentinel file itself, read without validation.
Text sentinel_bytes(const fs::path& home) {
  // The file name is written out instead of taken from the constant the helpers use, so a change
  // to that constant fails these tests.
  return platform::read_file(home / "last-seen-version.json");
}

UNIT_TEST(write_sentinel_writes_the_compact_object_exactly) {
  UnitFrame frame;
  support::write_sentinel(frame.path(), "1.10.9");
  CHECK_EQ(sentinel_bytes(frame.path()), Text(R"({"version":"1.10.9"})"), "bytes for 1.10.9");
  // Braces 2, "version" with its quotes 9, the colon 1, "1.10.9" with its quotes 8: 20 bytes, so
  // neither spaces nor a final line feed fit in.
  CHECK_EQ(sentinel_bytes(frame.path())->size(), std::size_t{20}, "20 bytes, no line feed");
  support::write_sentinel(frame.path(), "1.10.10");
  CHECK_EQ(read_sentinel(frame.path()), Text(R"({"version":"1.10.10"})"), "read back");
}

UNIT_TEST(write_sentinel_over_a_longer_file_leaves_no_old_bytes) {
  UnitFrame frame;
  // 201 bytes, then 20 over them: without truncation the tail of the '#' run would remain.
  support::write_sentinel_raw(frame.path(), std::string(200, '#') + "\n");
  support::write_sentinel(frame.path(), "1.10.5");
  CHECK_EQ(sentinel_bytes(frame.path()), Text(R"({"version":"1.10.5"})"), "whole content");
}

UNIT_TEST(write_sentinel_raw_stores_any_text_unchanged) {
  UnitFrame frame;
  // The empty text matters: an empty file must read back as an empty string, not as none. The last
  // text holds a two-byte UTF-8 character, which has to pass the validation.
  for (const std::string text : {"not json {", "{\"version\":\"1.10.9\"}\n", "", "  {}  ",
                                 "{\"version\":42}", "caf\xC3\xA9"}) {
    support::write_sentinel_raw(frame.path(), text);
    CHECK_EQ(sentinel_bytes(frame.path()), Text(text), "stored bytes");
    CHECK_EQ(read_sentinel(frame.path()), Text(text), "read back unchanged");
  }
}

UNIT_TEST(read_sentinel_is_none_when_absent_unreadable_or_not_utf8) {
  UnitFrame frame;
  CHECK_EQ(read_sentinel(frame.path()), Text(), "no sentinel file");
  // Three ways to be invalid: bytes that never occur in UTF-8, an overlong form of '/', and an
  // encoded surrogate. The middle one sits inside otherwise proper JSON, so checking just the
  // start of the file would not find it.
  for (const std::string bytes : {"\xFF\xFE{}", "{\"version\":\"\xC0\xAF\"}", "\xED\xA0\x80"}) {
    support::write_sentinel_raw(frame.path(), bytes);
    CHECK_EQ(read_sentinel(frame.path()), Text(), "invalid UTF-8 {}", runner::quoted(bytes));
  }
  // The loop leaves a regular file behind, and a directory cannot be created under the same name
  // until it is gone.
  fs::remove(frame.path() / "last-seen-version.json");
  fs::create_directory(frame.path() / "last-seen-version.json");
  CHECK_EQ(read_sentinel(frame.path()), Text(), "a directory in the sentinel's place");
  CHECK_EQ(read_sentinel(frame.path() / "missing-home"), Text(), "a missing home");
}

UNIT_TEST(sentinel_writes_into_a_missing_home_throw_naming_the_path) {
  UnitFrame frame;
  const auto home = frame.path() / "missing";
  // Both writers are run, so that each is shown to let the error through.
  for (const bool raw : {false, true}) {
    try {
      if (raw) {
        support::write_sentinel_raw(home, "x");
      } else {
        support::write_sentinel(home, "1.10.9");
      }
      CHECK_MSG(false, "writing into a missing home must fail");
    } catch (const std::system_error& error) {
      // Compares up to the colon only, as the system's own wording of the error follows it.
      const std::string expected = "open " + (home / "last-seen-version.json").string() + ": ";
      CHECK_MSG(std::string_view(error.what()).starts_with(expected), "error: {}", error.what());
    }
  }
  CHECK_MSG(!fs::exists(home), "the home is not created");
}

// The fixture changelog, line by line.
const std::vector<std::string> kChangelogLines = {
    "# Changelog",
    "",
    "## [1.10.10] - 2026-05-16",
    "",
    "- Multi-step test entry for 1.10.10.",
    "",
    "## [1.10.9] - 2026-05-15",
    "",
    "- Entry for 1.10.9.",
    "",
    "## [1.10.8] - 2026-05-14",
    "",
    "- Entry for 1.10.8.",
    "",
    "## [1.10.7] - 2026-05-13",
    "",
    "- Entry for 1.10.7.",
    "",
    "## [1.10.6] - 2026-05-12",
    "",
    "- Entry for 1.10.6.",
    "",
    "## [1.10.5] - 2026-05-11",
    "",
    "- Entry for 1.10.5.",
};

UNIT_TEST(write_changelog_writes_the_312_bytes_of_six_releases) {
  UnitFrame frame;
  // Longer than the 312 bytes to come, so the size check below also shows that the old file was
  // cut off.
  platform::write_file(frame.path() / "CHANGELOG.md", std::string(1000, 'x'));
  support::write_changelog(frame.path());
  const auto bytes = runner::require(platform::read_file(frame.path() / "CHANGELOG.md"),
                                     "the changelog is written");
  // Built from the lines above and not from the fixture constant, so an edit to that constant is
  // noticed even though the last check compares the file with it.
  std::string expected;
  for (const auto& line : kChangelogLines) expected += line + "\n";
  CHECK_EQ(bytes, expected, "the 25 lines, each ended by one line feed");
  CHECK_EQ(bytes.size(), std::size_t{312}, "size");
  CHECK_MSG(bytes.ends_with(".\n") && bytes.find('\r') == std::string::npos,
            "one line feed at the end, no carriage returns");
  CHECK_EQ(bytes, testkit::kFixtureChangelog, "the file holds the fixture constant");
}

}  // namespace

namespace {

// The check failure `read` raises, or none when it returns.
template <typename Read>
std::optional<runner::CheckFailure> failure_of(Read read) {
  // Other exceptions pass through and end the case, so an unexpected system error is not taken for
  // the failure being looked for.
  try {
    read();
  } catch (const runner::CheckFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

UNIT_TEST(read_sentinel_fails_the_case_at_its_caller_for_what_kiv_must_not_leave) {
  UnitFrame frame;
  const fs::path sentinel = frame.path() / "last-seen-version.json";
  // FIFOs and /dev/zero exist only where the file system is POSIX's.
  enum class Needs { nothing, posix_file_system };
  struct Row {
    std::string_view what;
    Needs needs;
    // A plain function pointer is enough because the lambdas capture nothing; the path reaches
    // them as an argument.
    void (*make)(const fs::path&);
    std::string message;
  };
  const std::vector<Row> rows{
      {"a FIFO", Needs::posix_file_system, [](const fs::path& at) { platform::make_fifo(at); },
       sentinel.string() + " is a FIFO, not a regular file"},
      {"a link to /dev/zero", Needs::posix_file_system,
       [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       sentinel.string() + " is a symbolic link (not followed), not a regular file"},
      {"17 MiB", Needs::nothing,
       [](const fs::path& at) {
         platform::write_file(at, "");
         // Extends the empty file to 17 MiB, 1 MiB over the limit, without writing that much data
         // from the test.
         fs::resize_file(at, 17 << 20);
       },
       sentinel.string() + " is larger than its limit of 16 MiB"},
  };
  std::vector<std::string_view> not_run;
  for (const Row& row : rows) {
    if (row.needs == Needs::posix_file_system && !platform::posix_file_system()) {
      not_run.push_back(row.what);
      continue;
    }
    // Clears what the row before left; on the first run there is nothing to remove, which is no
    // error. For a link this removes the link and not its target.
    fs::remove(sentinel);
    row.make(sentinel);
    // The call to `read_sentinel` must stay on the very next line. Anything put between the two,
    // even a comment, shifts the call and fails the check of the line number below.
    const int line = __LINE__ + 1;
    const auto failure = failure_of([&] { read_sentinel(frame.path()); });
    CHECK_MSG(failure, "{} in the sentinel's place fails the case", row.what);
    CHECK_EQ(failure->message(), row.message, "the message for {}", row.what);
    CHECK_EQ(failure->where().line(), static_cast<std::uint_least32_t>(line),
             "the failure is placed at the caller for {}", row.what);
  }
  // Skips at the end, after the remaining rows have been checked, and names those that could not
  // run.
  if (!not_run.empty())
    runner::skip(fmt::format("the other rows passed; not run: {}: no FIFOs or device files here",
                             fmt::join(not_run, ", ")));
}

}  // namespace
