#pragma once
// Files kiv writes in its home must be its own: a symbolic link or a second
// hard link would carry a write to a file elsewhere, so both are refused.

#include <filesystem>
#include <stdexcept>

#include "platform/unique_fd.h"

namespace kiv {

/// Thrown when a file kiv would write has more than one hard link; what()
/// names the path and the number of links.
class HardLinkRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Whether a file is at `path`, looked at without following a link; false
/// when nothing is there. Throws std::system_error naming "open PATH (a
/// symbolic link, not followed)" or "lstat PATH", platform::NotRegularFile
/// for another kind of file, or HardLinkRefused.
bool own_file_exists(const std::filesystem::path& path);

/// Refuses what kiv may not write through at `path`: does nothing when
/// nothing or kiv's own regular file is there, and throws as own_file_exists
/// for anything else.
void refuse_foreign_file(const std::filesystem::path& path);

/// Opens the regular file at `path` for reading and writing, creating it
/// when missing, never through a link of either kind and never blocking on
/// a FIFO. Throws as platform::open_or_create_regular, or HardLinkRefused;
/// nothing is written then.
platform::UniqueFd open_or_create_own_file(const std::filesystem::path& path);

/// Creates the empty file `path` or only updates its times, with the
/// refusals of open_or_create_own_file. Throws as that, or std::system_error
/// naming "futimens PATH".
void touch_own_file(const std::filesystem::path& path);

}  // namespace kiv
