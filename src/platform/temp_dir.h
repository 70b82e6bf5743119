#pragma once
// A throw-away directory in the system's temporary directory.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/interrupt.h"

namespace platform {

/// Owns a new, empty, private (0700) directory named PREFIX followed by six
/// random characters in the temporary directory (TMPDIR honoured); removes it
/// with everything inside when destroyed, and also when a second stop signal
/// ends the process at once. Removal never follows a symbolic link out of
/// the directory; a directory that cannot be removed is named on stderr.
class TempDir {
 public:
  /// Creates the directory. Throws std::system_error naming the temporary
  /// directory when it is unusable, or "mkdtemp PATTERN: reason".
  explicit TempDir(std::string_view prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  /// The directory's canonical path; the same on every call.
  const std::filesystem::path& path() const { return path_; }
  /// The path of `name` inside the directory.
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  /// Leaves the directory in place for good: neither this owner's end nor a
  /// hard stop removes it. Never fails.
  void keep();

 private:
  std::filesystem::path path_;
  bool kept_ = false;
  std::optional<OnHardStop> hard_stop_;
};

}  // namespace platform
