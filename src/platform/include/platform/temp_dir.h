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

/// What stands at a tree's root instead of the directory made there.
enum class RootFound {
  mount_point,      ///< something was mounted on it
  other_directory,  ///< another directory, put or mounted in its place
  symbolic_link,
  regular_file,
  fifo,
  socket,
  device,
  other_kind,  ///< a file of another kind
};

/// What kept the removal from a path, other than a failed call.
enum class RemovalHazard {
  changed_while_removed,  ///< `path`, a directory, was another once opened; left as it is
  moved_while_removed,    ///< `path` moved while the removal was below it; it stopped there
  leads_out_of_tree,      ///< the entry `path` leads to `to` (a link followed all the same); left
  root_leads_elsewhere,   ///< the root `path` leads to `to` (a link followed all the same); left
  root_not_directory,     ///< the root `path` is not a directory (a link is never followed)
};

/// A hazard and the paths it concerns.
struct RemovalStop {
  RemovalHazard kind = RemovalHazard::changed_while_removed;
  std::filesystem::path path;
  std::filesystem::path to;  ///< for leads_out_of_tree and root_leads_elsewhere
};

/// What removing a directory tree left behind, as facts; the layers above
/// word them.
struct TreeRemoval {
  /// The root removed, as it was given.
  std::filesystem::path root;
  /// Directories inside the tree on another file system or mount, left as
  /// they are with everything below them.
  std::vector<std::filesystem::path> mounts_left;
  /// What stands at the root's path instead of the directory made there,
  /// left as it is with everything below it; none when the root is the
  /// directory made there, or is gone.
  std::optional<RootFound> root_found;
  /// The target of the symbolic link at the root (root_found); none when it
  /// cannot be read.
  std::optional<std::filesystem::path> root_link_target;
  /// Where the directory made at the root's path was found instead, moved
  /// within its parent directory, left as it is; none when it was not.
  std::optional<std::filesystem::path> moved_to;
  /// The first failure, when a call failed ("unlinkat PATH: reason").
  std::optional<std::string> error;
  /// The first failure, when a hazard stopped the removal somewhere; at most
  /// one of error and hazard is set.
  std::optional<RemovalStop> hazard;

  /// True when nothing of the tree is left.
  bool nothing_left() const {
    return mounts_left.empty() && !root_found && !moved_to && !error && !hazard;
  }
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

/// The whole text a TempDir writes on stderr about `directory`, which its end
/// could not remove wholly (`left` says what is left). Must not throw but
/// std::bad_alloc.
using LeftBehindNotice = std::string (*)(const std::filesystem::path& directory,
                                         const TreeRemoval& left);

/// Owns a new, empty, private (0700) directory named PREFIX followed by six
/// random characters in the temporary directory (TMPDIR honoured); removes it
/// with everything inside when destroyed, and also when a second stop signal
/// ends the process at once. Removal never follows a symbolic link out of
/// the directory nor crosses into a mount inside it, nor enters what was
/// put at its path in its place (see remove_tree_on_one_file_system); what
/// cannot be removed at the end goes to stderr in the owner's words (its
/// LeftBehindNotice), unless remove() was asked and gave it to the caller.
class TempDir {
 public:
  /// Creates the directory; `notice` words what its end cannot remove.
  /// Throws std::system_error naming the temporary directory when it is
  /// unusable, or "mkdtemp PATTERN: reason".
  TempDir(std::string_view prefix, LeftBehindNotice notice);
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
  LeftBehindNotice notice_;
  bool done_ = false;  // kept, or removed
  std::optional<OnHardStop> hard_stop_;
};

}  // namespace platform
