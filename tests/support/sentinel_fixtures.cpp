/*
 * Puts the sentinel and changelog files that the tests need into a directory, and reads the
 * sentinel back as text.
 */
#include "support/sentinel_fixtures.h"

#include "platform/file_io.h"
#include "platform/utf8.h"
#include "support/test_home.h"
#include "testkit/kiv_home.h"
#include "testkit/shared_texts.h"

namespace support {

void write_sentinel(const std::filesystem::path& home, std::string_view version) {
  write_sentinel_raw(home, testkit::sentinel_text(version));
}

void write_sentinel_raw(const std::filesystem::path& home, std::string_view text) {
  platform::write_file(home / testkit::kSentinelFile, text);
}

std::optional<std::string> read_sentinel(const std::filesystem::path& home,
                                         runner::SourceLocation where) {
  // `where` is passed on so that a failure raised while reading is placed at the test's own line,
  // not here.
  auto content = read_home_file(home, testkit::kSentinelFile, where);
  // A missing file and bytes that are not UTF-8 both give none, so callers cannot tell them apart.
  if (!content || !platform::is_valid_utf8(*content))
    return std::nullopt;
  return content;
}

void write_changelog(const std::filesystem::path& dir) {
  platform::write_file(dir / testkit::kChangelogFile, testkit::kFixtureChangelog);
}

}  // namespace support
