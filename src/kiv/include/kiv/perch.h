#pragma once
// Perches are the per-session directories under the kiv home's `kivery`;
// the hook delivers to the perch of the session that stopped.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// The directory under the kiv home that holds one directory per perch.
inline constexpr std::string_view kKiveryDirName = "kivery";

/// The descriptor file inside a perch directory.
inline constexpr std::string_view kPerchDescriptorName = "info.json";

/// The most a perch descriptor may hold; a larger one is skipped.
inline constexpr std::size_t kPerchDescriptorLimit = 1024 * 1024;

/// A perch found on disk.
struct Perch {
  std::string id;                   ///< the directory's name
  std::filesystem::path directory;  ///< kivery/<id>, kivery in canonical form
  std::string mode;                 ///< the descriptor's "mode", empty when absent
};

/// What a search of the perches found.
struct PerchSearch {
  std::optional<Perch> perch;         ///< the session's perch, when found
  std::vector<std::string> problems;  ///< one line per perch skipped for a reason worth telling
};

/// What a look at `kivery` found.
struct KiveryLookup {
  std::optional<std::filesystem::path> directory;  ///< canonical, when a real directory
  std::string problem;  ///< why an existing `kivery` is not used, else empty
};

/// `kivery` with the links of its parent (the home, which the user chose)
/// resolved, when it is a real directory. A missing `kivery` or home gives
/// neither a directory nor a problem; a `kivery` that is a symbolic link or
/// not a directory gives a problem naming it, since writing through it would
/// leave the home. Never throws but std::bad_alloc.
KiveryLookup look_up_kivery(const std::filesystem::path& kivery);

/// The perch under `kivery` whose info.json has "session_id" equal to
/// `session_id`; when several match, the first by name. Directories without
/// a descriptor or whose descriptor is not a perch descriptor are skipped
/// quietly; those whose descriptor cannot be read, is not a regular file or
/// is larger than kPerchDescriptorLimit are skipped with a problem. Entries
/// that are links are never followed, and each is named in a problem when no
/// perch matches (it may be the session's). No perch when nothing matches,
/// `session_id` is empty, or `kivery` is refused (a problem) or cannot be
/// listed. Never throws but std::bad_alloc.
PerchSearch find_session_perch(const std::filesystem::path& kivery, std::string_view session_id);

/// The perch directories under `kivery` (real directories, not links), in
/// name order; empty when `kivery` cannot be listed. Never throws but std::bad_alloc.
std::vector<std::filesystem::path> perch_directories(const std::filesystem::path& kivery);

}  // namespace kiv
