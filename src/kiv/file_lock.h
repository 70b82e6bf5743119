#pragma once
// An advisory lock on a file, held for the lifetime of its owner, so that
// two kiv processes do not interleave a read-compare-write of shared state.

#include <filesystem>
#include <optional>

#include "platform/unique_fd.h"

namespace kiv {

/// Whether acquiring waits for another holder to let go.
enum class LockWait { block, no_wait };

/// Owns an exclusive flock on one lock file; released when destroyed.
class FileLock {
 public:
  /// Opens (creating if needed) `path` and locks it exclusively. With
  /// LockWait::no_wait returns none while another descriptor holds the lock.
  /// Throws std::system_error naming "open PATH" or "flock PATH" on failure.
  static std::optional<FileLock> acquire(const std::filesystem::path& path, LockWait wait);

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
