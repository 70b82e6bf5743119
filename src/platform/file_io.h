#pragma once
// Whole-file reads and writes with errors that name the call and the path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// Writes `bytes` to `path`, creating it or replacing its whole content.
/// Throws std::system_error ("open PATH: reason", "write PATH: reason").
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Writes `bytes` to a temporary file beside `path`, syncs it and renames it
/// over `path`, so readers see the old or the new content, never a mix.
/// Throws std::system_error naming the failed call; the temporary is removed.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

/// The whole content of `path`, or none if it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

/// True if a file or directory exists at `path` (links followed); a path
/// whose state cannot be read counts as absent.
bool path_exists(const std::filesystem::path& path);

}  // namespace platform
