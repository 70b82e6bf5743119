#pragma once
// The version sentinel and the fixture changelog in a test home.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner/source_location.h"

namespace support {

/// Writes testkit::sentinel_text(VERSION) to the sentinel
/// (testkit::kSentinelFile) in `home`, replacing any old content. Throws
/// std::system_error naming the call and path on failure.
void write_sentinel(const std::filesystem::path& home, std::string_view version);

/// Writes `text` byte for byte to the sentinel in `home`. Throws like
/// write_sentinel.
void write_sentinel_raw(const std::filesystem::path& home, std::string_view text);

/// The sentinel's whole content as stored, or none when it is absent,
/// unreadable or not valid UTF-8. Fails the case at `where` as read_home_file
/// does when it is no regular file or too large to judge.
std::optional<std::string> read_sentinel(
    const std::filesystem::path& home,
    runner::SourceLocation where = runner::SourceLocation::current());

/// Writes the fixture changelog (testkit::kFixtureChangelog) to
/// "CHANGELOG.md" in `dir`. Throws like write_sentinel.
void write_changelog(const std::filesystem::path& dir);

}  // namespace support
