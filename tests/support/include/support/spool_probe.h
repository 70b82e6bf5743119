#pragma once
// Looks into a perch's spool database after kiv has exited. The probes open
// the spool read-write with the create flag, as the suite's contract fixes,
// and never create it: they test for the file first. A spool that is no
// regular file (a FIFO, a link) fails the case at the probe's caller,
// naming the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner/source_location.h"

namespace support {

/// The body of the newest (greatest id) version-change message of perch
/// `id` (its spool at testkit::spool_path), or none: no file (none is created), no table, no row,
/// NULL or non-text body, invalid UTF-8, or any SQLite error.
std::optional<std::string> spool_latest_version_change(
    const std::filesystem::path& home, std::string_view id,
    runner::SourceLocation where = runner::SourceLocation::current());

/// The number of version-change messages of perch `id`; 0 on no file (none
/// is created) or any failure.
std::int64_t spool_version_change_count(
    const std::filesystem::path& home, std::string_view id,
    runner::SourceLocation where = runner::SourceLocation::current());

}  // namespace support
