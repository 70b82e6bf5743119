#pragma once
// Perches under a test home's kivery directory, as kiv's host lays them out.

#include <filesystem>
#include <string_view>
#include <vector>

#include "testkit/kiv_home.h"

namespace support {

/// The values that differ between kinds of perch descriptor, and the three
/// kinds the cases lay out.
using testkit::kListenPerch;
using testkit::kLivePerch;
using testkit::kPsychePerch;
using testkit::PerchRole;

/// The descriptor text for perch `id` in `role` owned by process `pid`:
/// compact JSON, eight members in fixed order, no trailing line feed.
/// Throws std::invalid_argument when `id` is not UTF-8.
using testkit::perch_descriptor;

/// The directory of perch `id` in `home`.
using testkit::perch_dir;

/// Lays out the ordinary ("listen") perch `id`: its directory (and kivery),
/// an empty `ready` and `info.json`. Throws std::invalid_argument, having
/// written nothing, when `id` is not UTF-8; the system's error on failure.
void make_perch(const std::filesystem::path& home, std::string_view id);

/// Lays out the live perch `id`, then its companion "ID-psyche". Throws
/// std::invalid_argument, having written nothing, when `id` is not UTF-8;
/// the system's error on failure, and what was written stays for the home's
/// removal.
void make_live_perch(const std::filesystem::path& home, std::string_view id);

/// The directories directly under `home`/kivery, links followed, in the
/// order the listing yields them. An unlistable kivery gives none; entries
/// that cannot be read and non-directories are passed over.
std::vector<std::filesystem::path> perch_dirs_in(const std::filesystem::path& home);

}  // namespace support
