#pragma once
// Release headings of a changelog ("## [1.10.10] - 2026-05-16"): how many
// releases lie between two versions and when each was released.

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

/// The release headings of `text` in file order. Lines that are not headings
/// of a semantic version ("## [Unreleased]") are skipped; LF and CRLF line
/// ends both work. Never fails.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);

/// The release headings of the changelog file at `file`; empty when the file
/// is missing or unreadable (a missing changelog only costs the detail).
std::vector<ChangelogEntry> read_changelog(const std::filesystem::path& file);

/// The number of distinct released versions v with old < v <= new by
/// precedence, at least 1: a real transition is always one step or more.
int count_steps(const std::vector<ChangelogEntry>& entries, const Version& old_version,
                const Version& new_version);

/// The date of the heading whose version has the precedence of `version`;
/// none when there is no such heading or it carries no date.
std::optional<std::string> release_date(const std::vector<ChangelogEntry>& entries,
                                        const Version& version);

}  // namespace kiv
