#pragma once
// What the shared file functions (file_io.cpp) ask of each system's backend
// (posix/file_io.cpp, windows/file_io.cpp).

#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace platform::detail {

/// Where a FileReplacement of `target` writes: `in_place`, open for
/// writing, where the target cannot be replaced and must not be (a device
/// or a FIFO), else the regular file to replace (`replaced`).
struct ReplacementTarget {
  UniqueFd in_place;
  std::filesystem::path replaced;
};

/// Looks at `target` (links as each system treats them) and opens it where
/// it is written in place. Throws std::system_error "open TARGET: reason"
/// ("open TARGET (a FIFO with no reader): ..." for such a FIFO) or "fcntl
/// TARGET: reason".
ReplacementTarget replacement_target(const std::filesystem::path& target);

/// `path` opened for reading, or an empty UniqueFd when it cannot be.
/// Never throws.
UniqueFd open_for_reading(const std::filesystem::path& path) noexcept;

/// Closes `fd`. Throws std::system_error "close WHAT: reason".
void close_checked(UniqueFd fd, const std::string& what);

/// Deletes the file `path` as an emergency action: takes no lock, never
/// throws, and a failure is let be.
void remove_at_once(const std::filesystem::path& path) noexcept;

/// Removes the temporary `path` when no writer holds its lock (its writer
/// is gone), deleting it while holding that lock itself; never follows a
/// link and never waits on a FIFO. False, and nothing removed, when a
/// writer holds the lock or `path` is no regular file, cannot be opened,
/// locked or removed. Throws only for lack of memory.
bool remove_if_abandoned(const std::filesystem::path& path);

}  // namespace platform::detail
