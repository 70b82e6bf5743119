/*
 * Checks how changelog text becomes release entries, and how steps and dates are read from them.
 * Most cases feed parse_changelog a string and pass its entries to count_steps or release_date.
 * The file cases go through read_changelog, which returns entries together with a problem text: a
 * missing file leaves both empty, while an unusable one leaves no entries and says why.
 */
#include "kiv/changelog.h"

#include <string>
#include <vector>

#include "kiv_tests/fixtures.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"
#include "testkit/shared_texts.h"

namespace kiv {
namespace {

// Puts "\r" before every "\n", so "a\nb" becomes "a\r\nb". The input must have plain line ends, or
// the "\r" would be doubled.
std::string with_crlf(std::string_view text) {
  std::string converted;
  for (const char c : text) {
    if (c == '\n')
      converted += '\r';
    converted += c;
  }
  return converted;
}

// Documents the old version of its case but not the new one, so no heading lies in the counted
// range.
constexpr std::string_view kOneEntry =
    "# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry for 1.10.9.\n";

// Varies the heading form line by line: no version, a repeat, three hashes, no brackets, a
// pre-release, a "v" prefix and no date.
constexpr std::string_view kUnusualHeadings =
    "## [Unreleased]\n"
    "## [1.10.11] - 2026-06-01\n"
    "## [1.10.10] - 2026-05-16\n"
    "## [1.10.10] - 2026-05-16\n"
    "### [1.10.8] - 2026-05-14\n"
    "## 1.10.7 - 2026-05-13\n"
    "## [1.10.10-rc.1] - 2026-05-15\n"
    "## [v1.10.6] - 2026-05-12\n"
    "## [1.10.9]\n";

// The text is an owned string because some cases build theirs on the fly, where a view would
// dangle.
struct StepCase {
  std::string_view name;
  std::string text;
  std::string_view old_version;
  std::string_view new_version;
  int steps;
};

UNIT_TEST(changelog_counts_steps_between_versions) {
  const std::string fixture(testkit::kFixtureChangelog);
  const std::vector<StepCase> cases = {
      {"one step", fixture, "1.10.9", "1.10.10", 1},
      {"five steps", fixture, "1.10.5", "1.10.10", 5},
      {"partial range", fixture, "1.10.6", "1.10.8", 2},
      {"floor when the new entry is missing", std::string(kOneEntry), "1.10.9", "1.10.10", 1},
      {"floor without any changelog", "", "1.10.5", "1.10.10", 1},
      {"CRLF line ends", with_crlf(testkit::kFixtureChangelog), "1.10.5", "1.10.10", 5},
      // Counted: 1.10.10-rc.1, 1.10.10 once, 1.10.9 (undated); skipped: the
      // rest are not release headings or lie outside the range.
      {"unusual headings", std::string(kUnusualHeadings), "1.10.5", "1.10.10", 3},
  };
  for (const auto& c : cases) {
    const int steps = count_steps(parse_changelog(c.text), *parse_version(c.old_version),
                                  *parse_version(c.new_version));
    CHECK_EQ(steps, c.steps, "{}", c.name);
  }
}

UNIT_TEST(changelog_reads_release_dates_from_headings) {
  // The CRLF copy must give the very same dates, so no "\r" may cling to the end of one.
  for (const auto& text :
       {std::string(testkit::kFixtureChangelog), with_crlf(testkit::kFixtureChangelog)}) {
    const auto entries = parse_changelog(text);
    CHECK_EQ(entries.size(), std::size_t{6}, "six release headings");
    CHECK_EQ(release_date(entries, *parse_version("1.10.10")),
             std::optional<std::string>("2026-05-16"), "newest date");
    CHECK_EQ(release_date(entries, *parse_version("1.10.5")),
             std::optional<std::string>("2026-05-11"), "oldest date");
    CHECK_EQ(release_date(entries, *parse_version("1.10.4")), std::optional<std::string>(),
             "no heading, no date");
  }
  // This heading still counts as a release in the step test; it merely has no date to give.
  const auto unusual = parse_changelog(kUnusualHeadings);
  CHECK_EQ(release_date(unusual, *parse_version("1.10.9")), std::optional<std::string>(),
           "a heading without a date");
}

UNIT_TEST(changelog_missing_file_reads_as_no_entries) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto read = read_changelog(home.path() / "CHANGELOG.md");
  CHECK(read.entries.empty());
  CHECK_EQ(read.problem, std::string(), "a missing changelog is no problem");
}

UNIT_TEST(changelog_ignores_a_byte_order_mark_at_the_start) {
  // The mark hides a heading only when one starts the file.
  const auto headings_first =
      testkit::kFixtureChangelog.substr(testkit::kFixtureChangelog.find("## "));
  const auto entries = parse_changelog("\xEF\xBB\xBF" + std::string(headings_first));
  CHECK_EQ(entries.size(), std::size_t{6}, "six release headings");
  CHECK_EQ(release_date(entries, *parse_version("1.10.10")),
           std::optional<std::string>("2026-05-16"), "the first heading keeps its date");
  // Were the first heading lost to the mark, 1.10.10 would go uncounted and this would be 4.
  CHECK_EQ(count_steps(entries, *parse_version("1.10.5"), *parse_version("1.10.10")), 5, "steps");
}

UNIT_TEST(changelog_unusable_files_give_no_entries_and_say_why) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto oversized = home.path() / "oversized.md";
  platform::write_file(oversized, testkit::kFixtureChangelog);
  // One byte over the limit. The real headings remain at the front, so empty entries show that the
  // file is refused whole and not read up to the limit.
  std::filesystem::resize_file(oversized, kChangelogLimit + 1);
  std::filesystem::create_directory(home.path() / "directory.md");
  struct Row {
    std::filesystem::path file;
    std::string problem;
  };
  for (const auto& row :
       {Row{oversized, oversized.string() + " is larger than its limit of 16 MiB"},
        Row{home.path() / "directory.md",
            (home.path() / "directory.md").string() + " is a directory, not a regular file"}}) {
    const auto read = read_changelog(row.file);
    CHECK_MSG(read.entries.empty(), "{}: entries", row.file.string());
    CHECK_EQ(read.problem, row.problem, "problem");
  }
}

}  // namespace
}  // namespace kiv
