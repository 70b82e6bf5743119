#pragma once
// Perches are the per-session directories under the kiv home's `kivery`;
// the hook delivers to the perch of the session that stopped.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// The directory under the kiv home that holds one directory per perch.
inline constexpr std::string_view kKiveryDirName = "kivery";

/// The descriptor file inside a perch directory.
inline constexpr std::string_view kPerchDescriptorName = "info.json";

/// A perch found on disk.
struct Perch {
  std::string id;                   ///< the directory's name
  std::filesystem::path directory;  ///< kivery/<id>
  std::string mode;                 ///< the descriptor's "mode", empty when absent
};

/// The perch under `kivery` whose info.json has "session_id" equal to
/// `session_id`; when several match, the first by name. Directories whose
/// descriptor is missing, unreadable or not a perch descriptor are skipped.
/// None when nothing matches, `session_id` is empty, or `kivery` cannot be listed.
std::optional<Perch> find_session_perch(const std::filesystem::path& kivery,
                                        std::string_view session_id);

}  // namespace kiv
