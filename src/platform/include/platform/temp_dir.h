#pragma once
// A throw-away directory in the system's temporary directory.

#include <cstdint>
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

/// Which directory a path named when it was made: to tell later whether the
/// same directory is still there, and not another one or a mount put in its
/// place.
struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::uint64_t> mount_id;  ///< where the system gives one
};

/// What removing a directory tree left behind.
struct TreeRemoval {
  /// Directories inside the tree on another file system or mount, left as
  /// they are with everything below them.
  std::vector<std::filesystem::path> mounts_left;
  /// What is wrong at the root itself, for a message: what stands at its
  /// path instead of the directory made there ("ROOT is now a symbolic link
  /// to T, not the directory made there, left as it is"), and where that
  /// directory went when it was found moved within its parent. Nothing of
  /// either was entered or removed. None when the root is the directory made
  /// there, or is gone without a trace.
  std::optional<std::string> root_problem;
  /// Where the directory made at the root's path was found instead, moved
  /// within its parent directory; none when it was not.
  std::optional<std::filesystem::path> moved_to;
  /// The first failure ("unlinkat PATH: reason"), if any.
  std::optional<std::string> error;

  /// True when nothing of the tree is left.
  bool nothing_left() const { return mounts_left.empty() && !root_problem && !error; }
  /// Why the tree is still there, for a message; empty when it is gone.
  std::string reason() const;
};

/// Removes the directory `root` and everything below it without following
/// a symbolic link (links are removed, never what they name) and without
/// crossing into another file system or mount: such a directory is left
/// with its content, and so are the directories holding it. Directories of
/// this user that it may not read, search or change are made so first. The
/// depth of the tree costs neither stack nor descriptors: a bounded number
/// stay open, and memory grows with the longest path only. When `made`
/// says which directory was made at `root`, anything else found there (a
/// link, another directory, a mount on it) is left untouched, and the
/// directory made there is looked for beside it. Goes on after a failure.
/// Never throws but std::bad_alloc.
TreeRemoval remove_tree_on_one_file_system(
    const std::filesystem::path& root, const std::optional<DirectoryIdentity>& made = std::nullopt);

/// Owns a new, empty, private (0700) directory named PREFIX followed by six
/// random characters in the temporary directory (TMPDIR honoured); removes it
/// with everything inside when destroyed, and also when a second stop signal
/// ends the process at once. Removal never follows a symbolic link out of
/// the directory nor crosses into a mount inside it, nor enters what was
/// put at its path in its place (see remove_tree_on_one_file_system); what
/// cannot be removed at the end is named on stderr with the reason, unless
/// remove() was asked and said it.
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

  /// Removes the directory now, as this owner's end would, and returns what
  /// is left (nothing, when it is gone) for the caller to say; the owner's
  /// end then does nothing more. After keep() or an earlier remove() it does
  /// nothing and says nothing is left. Never throws but std::bad_alloc.
  TreeRemoval remove();

 private:
  std::filesystem::path path_;
  std::optional<DirectoryIdentity> made_;
  bool done_ = false;  // kept, or removed
  std::optional<OnHardStop> hard_stop_;
};

}  // namespace platform
