#pragma once
// Perches under a test home's kivery directory, as kiv's host lays them out.

#include <filesystem>
#include <string_view>
#include <vector>

namespace support {

// The perches' roles, descriptors and directories are the kit's
// (testkit/kiv_home.h); these are the suite's own names for laying them out.

/// Lays out the ordinary perch `id` (testkit::kListenPerch, owned by this
/// process) as testkit::lay_out_perch does: its directory (and kivery), an
/// empty `ready` and `info.json`. Throws std::invalid_argument, having
/// written nothing, when `id` is not UTF-8; the system's error on failure.
void make_perch(const std::filesystem::path& home, std::string_view id);

/// Lays out the live perch `id`, then its companion "ID-psyche"
/// (testkit::lay_out_live_perch). Throws
/// std::invalid_argument, having written nothing, when `id` is not UTF-8;
/// the system's error on failure, and what was written stays for the home's
/// removal.
void make_live_perch(const std::filesystem::path& home, std::string_view id);

/// The directories directly under `home`/kivery, links followed, in the
/// order the listing yields them. An unlistable kivery gives none; entries
/// that cannot be read and non-directories are passed over.
std::vector<std::filesystem::path> perch_dirs_in(const std::filesystem::path& home);

}  // namespace support
