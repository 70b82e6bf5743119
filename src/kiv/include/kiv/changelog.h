#pragma once
// Release headings of a changelog ("## [1.10.10] - 2026-05-16"): how many
// releases lie between two versions and when each was released.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/semver.h"

namespace kiv {

/// One release heading.
struct ChangelogEntry {
  Version version;
  std::optional<std::string> date;  ///< "YYYY-MM-DD", none when the heading has no such date
};

/// The most a changelog may hold; a larger one is not read.
inline constexpr std::size_t kChangelogLimit = 16 * 1024 * 1024;

/// The release headings of `text` in file order. Lines that are not headings
/// of a semantic version ("## [Unreleased]") are skipped; LF and CRLF line
/// ends both work, and a UTF-8 byte order mark at the start is ignored.
/// Never fails.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);

/// What reading a changelog file gave.
struct ChangelogRead {
  std::vector<ChangelogEntry> entries;  ///< empty when missing or unusable
  std::string problem;                  ///< why an existing file was not used, else empty
};

/// The release headings of the changelog file at `file`. A missing file
/// gives no entries quietly (it only costs the detail); one that cannot be
/// read, is not a regular file or is larger than kChangelogLimit gives no
/// entries and a problem. Never throws but std::bad_alloc.
ChangelogRead read_changelog(const std::filesystem::path& file);

/// The number of distinct released versions v with old < v <= new by
/// precedence, at least 1: a real transition is always one step or more.
int count_steps(const std::vector<ChangelogEntry>& entries, const Version& old_version,
                const Version& new_version);

/// The date of the heading whose version has the precedence of `version`;
/// none when there is no such heading or it carries no date.
std::optional<std::string> release_date(const std::vector<ChangelogEntry>& entries,
                                        const Version& version);

}  // namespace kiv
