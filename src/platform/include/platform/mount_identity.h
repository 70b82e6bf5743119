#pragma once
// Which mounted file system a directory is on, as far as this system can
// tell, so that a removal never crosses into another one.

#include <cstdint>
#include <optional>

namespace platform {

/// A directory's file system. A bind mount of a directory of the same file
/// system keeps its device number; only a mount id (where the system gives
/// one) or the mount-root mark tells.
struct MountIdentity {
  std::uint64_t device = 0;
  std::optional<std::uint64_t> mount_id;  // none where the system cannot say
  bool mount_root = false;

  bool crosses_from(const MountIdentity& root) const {
    return device != root.device || mount_root ||
           (mount_id && root.mount_id && *mount_id != *root.mount_id);
  }
};

/// Whether a bind mount of a directory of the same file system is told
/// apart from the directory it sits in.
enum class SameFileSystemMounts { told_apart, not_told_apart };
extern const SameFileSystemMounts kSameFileSystemMounts;

/// The call mount_identity() makes, for naming it in an error ("statx").
extern const char* const kMountIdentityCall;

/// The identity of the open directory `fd`; none (errno set) when the
/// system call fails. Never throws.
std::optional<MountIdentity> mount_identity(int fd);

}  // namespace platform
