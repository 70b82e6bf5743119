#pragma once
// The version sentinel and the fixture changelog in a test home.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner/source_location.h"
#include "testkit/kiv_home.h"
#include "testkit/shared_texts.h"

namespace support {

/// The sentinel's file name in QRX_HOME.
using testkit::kSentinelFile;

/// The fixture changelog that write_changelog writes: six releases 1.10.10
/// down to 1.10.5, 312 bytes (defined once for every test program).
using testkit::kFixtureChangelog;

/// Writes {"version":"VERSION"} (compact, no line feed, VERSION inserted
/// unescaped) to the sentinel in `home`, replacing any old content. Throws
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

/// Writes the fixture changelog to "CHANGELOG.md" in `dir`. Throws like
/// write_sentinel.
void write_changelog(const std::filesystem::path& dir);

}  // namespace support
