#pragma once
// The sentinel file records the last kiv version the user has seen, so the
// Stop hook can tell when an update happened.

#include <filesystem>
#include <optional>
#include <string>

#include "kiv/semver.h"

namespace kiv {

/// The sentinel's file name in the kiv home.
inline constexpr std::string_view kSentinelFileName = "last-seen-version.json";

/// The version recorded in the sentinel at `file`. None when the file is
/// missing or unreadable, is not a JSON object, or its "version" member is not
/// a semantic-version string; such content is never used beyond this check.
std::optional<Version> read_sentinel(const std::filesystem::path& file);

/// The sentinel's compact text for `version`: {"version":"1.10.10"}. Never fails.
std::string sentinel_text(const Version& version);

/// Replaces the sentinel at `file` with sentinel_text(version) atomically, so
/// a reader sees the old or the new record, never a torn one. Throws
/// std::system_error naming the failed call; the old file then stays intact.
void write_sentinel(const std::filesystem::path& file, const Version& version);

}  // namespace kiv
