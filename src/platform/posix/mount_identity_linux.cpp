/*
 * Identifies the mount behind an open descriptor through statx, whose mount ID separates even two
 * mounts of one file system.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/mount_identity.h"

namespace platform {

const SameFileSystemMounts kSameFileSystemMounts = SameFileSystemMounts::told_apart;
const char* const kMountIdentityCall = "statx";

std::optional<MountIdentity> mount_identity(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0)
    return std::nullopt;
  MountIdentity identity;
  // The major number takes the upper 32 bits: device 8:1 becomes 0x800000001.
  identity.device = (std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor;
  // Without this bit the kernel did not fill in stx_mnt_id.
  if ((info.stx_mask & STATX_MNT_ID) != 0)
    identity.mount_id = info.stx_mnt_id;
  identity.mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                        (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return identity;
}

}  // namespace platform
