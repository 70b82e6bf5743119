/*
 * Describes a path with one lstat and answers a few related POSIX questions. entry_status()
 * reports a failure inside its result, whereas make_fifo() throws.
 */
#include "platform/entry_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace platform {

EntryStatus entry_status(const std::filesystem::path& path) {
  struct stat info {};
  EntryStatus status;
  // lstat looks at a link itself, so a dangling one is still a symlink and not an error.
  if (::lstat(path.c_str(), &info) != 0) {
    status.error = std::error_code(errno, std::system_category());
    return status;
  }
  // Keeps the set-user-ID, set-group-ID and sticky bits too: 0104755 gives 04755.
  status.permissions = info.st_mode & 07777;
  status.owner = info.st_uid;
  if (S_ISDIR(info.st_mode)) {
    status.kind = EntryKind::directory;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = EntryKind::symlink;
  } else if (S_ISREG(info.st_mode)) {
    status.kind = EntryKind::regular;
    status.size = static_cast<std::uintmax_t>(info.st_size);
  } else {
    status.type_bits = info.st_mode & S_IFMT;
  }
  return status;
}

bool posix_file_system() {
  return true;
}

std::optional<std::uint32_t> current_user_id() {
  return ::getuid();
}

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0)
    throw system_error("mkfifo " + path.string());
}

}  // namespace platform
