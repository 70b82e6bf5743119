#include <sys/stat.h>

#include "platform/mount_identity.h"

namespace platform {

const SameFileSystemMounts kSameFileSystemMounts = SameFileSystemMounts::not_told_apart;
const char* const kMountIdentityCall = "fstat";

// POSIX gives the device only: another file system mounted below is told
// apart, a bind mount of the same file system is not.
std::optional<MountIdentity> mount_identity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::nullopt;
  MountIdentity identity;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  return identity;
}

}  // namespace platform
