#pragma once
// An advisory lock on a file, held for the lifetime of its owner, so that
// two kiv processes do not interleave a read-compare-write of shared state.

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/unique_fd.h"

namespace kiv {

/// Owns an exclusive flock on one lock file; released when destroyed.
class FileLock {
 public:
  /// Opens (creating if needed) the regular file `path`, never through a
  /// link of either kind, and locks it exclusively, waiting at most
  /// `patience` for another holder (zero: not at all). None when the lock is
  /// still held by then. Throws std::system_error naming "open PATH" or
  /// "flock PATH", platform::NotRegularFile or HardLinkRefused.
  static std::optional<FileLock> acquire(const std::filesystem::path& path,
                                         std::chrono::milliseconds patience);

  /// Moves the held lock; the source holds nothing afterwards. Never fails.
  FileLock(FileLock&&) noexcept = default;
  /// Releases any held lock and takes over `other`'s. Never fails.
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Closing the descriptor releases the lock.
  platform::UniqueFd fd_;
};

}  // namespace kiv
