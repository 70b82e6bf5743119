#pragma once
// Perches under a test home's kivery directory, as kiv's host lays them out.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace suite {

/// The values that differ between kinds of perch descriptor.
struct PerchRole {
  std::string_view mode;
  std::string_view session_id;
  std::string_view state;
};

inline constexpr PerchRole kListenPerch{"listen", "test-session", "listener"};
inline constexpr PerchRole kLivePerch{"live", "test-session-live", "live"};
inline constexpr PerchRole kPsychePerch{"psyche", "test-session-psyche", "psyche"};

/// The descriptor text for perch `id` in `role` owned by process `pid`:
/// compact JSON, eight members in fixed order, no trailing line feed.
std::string perch_descriptor(std::string_view id, const PerchRole& role, unsigned pid);

/// The directory of perch `id` in `home`.
std::filesystem::path perch_dir(const std::filesystem::path& home, std::string_view id);

/// Lays out the ordinary ("listen") perch `id`: its directory (and kivery),
/// an empty `ready` and `info.json`. Throws the system's error on failure.
void make_perch(const std::filesystem::path& home, std::string_view id);

/// Lays out the live perch `id`, then its companion "ID-psyche". Throws the
/// system's error on failure; what was written stays for the home's removal.
void make_live_perch(const std::filesystem::path& home, std::string_view id);

/// The directories directly under `home`/kivery, links followed, in the
/// order the listing yields them. An unlistable kivery gives none; entries
/// that cannot be read and non-directories are passed over.
std::vector<std::filesystem::path> perch_dirs_in(const std::filesystem::path& home);

}  // namespace suite
