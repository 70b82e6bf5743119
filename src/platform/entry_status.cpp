/*
 * Classifies a path from a single lstat call, so a symlink is reported as itself and a dangling
 * one is no error.
 */
#include "platform/entry_status.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

EntryStatus entry_status(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return {std::error_code(errno, std::system_category())};
  EntryStatus status;
  if (S_ISDIR(info.st_mode)) {
    status.kind = EntryKind::directory;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = EntryKind::symlink;
  } else if (S_ISREG(info.st_mode)) {
    status.kind = EntryKind::regular;
    status.size = static_cast<std::uintmax_t>(info.st_size);
  } else {
    // FIFOs, sockets and devices keep the default kind, other; only these bits tell them apart.
    status.type_bits = info.st_mode & S_IFMT;
  }
  return status;
}

}  // namespace platform
