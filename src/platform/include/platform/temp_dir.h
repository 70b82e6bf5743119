#pragma once
// A throw-away directory in the system's temporary directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interrupt.h"

namespace platform {

/// The system's temporary directory (TMPDIR honoured). Throws
/// std::system_error naming it when it is unusable.
std::filesystem::path temporary_directory();

/// What removing a directory tree left behind.
struct TreeRemoval {
  /// Directories inside the tree on another file system or mount, left as
  /// they are with everything below them.
  std::vector<std::filesystem::path> mounts_left;
  /// The first failure ("unlinkat PATH: reason"), if any.
  std::optional<std::string> error;
  /// Why the tree is still there, for a message; empty when it is gone.
  std::string reason() const;
};

/// Removes the directory `root` and everything below it without following
/// a symbolic link (links are removed, never what they name) and without
/// crossing into another file system or mount: such a directory is left
/// with its content, and so are the directories holding it. Goes on after
/// a failure. Never throws but std::bad_alloc.
TreeRemoval remove_tree_on_one_file_system(const std::filesystem::path& root);

/// Owns a new, empty, private (0700) directory named PREFIX followed by six
/// random characters in the temporary directory (TMPDIR honoured); removes it
/// with everything inside when destroyed, and also when a second stop signal
/// ends the process at once. Removal never follows a symbolic link out of
/// the directory nor crosses into a mount inside it; a directory that cannot
/// be removed is named on stderr with the reason (mount points named).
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
