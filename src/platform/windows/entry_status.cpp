/*
 * Reports what kind of entry a path names, without following a link there, and gives fixed answers
 * for POSIX features: no POSIX file system, no user id, and an exception for every FIFO request.
 */
#include "platform/entry_status.h"
#include "platform/wide_text_windows.h"

namespace platform {

EntryStatus entry_status(const std::filesystem::path& path) {
  EntryStatus status;
  const auto found = std::filesystem::symlink_status(path, status.error);
  if (status.error)
    return status;
  switch (found.type()) {
    case std::filesystem::file_type::directory:
      status.kind = EntryKind::directory;
      break;
    case std::filesystem::file_type::symlink:
      status.kind = EntryKind::symlink;
      break;
    case std::filesystem::file_type::regular:
      status.kind = EntryKind::regular;
      // A failure here is left in status.error with the kind already set to regular, so check the
      // error before using the size.
      status.size = std::filesystem::file_size(path, status.error);
      break;
    default:
      break;
  }
  return status;
}

bool posix_file_system() {
  return false;
}

std::optional<std::uint32_t> current_user_id() {
  return std::nullopt;
}

void make_fifo(const std::filesystem::path& path) {
  throw std::system_error(std::make_error_code(std::errc::not_supported),
                          "mkfifo " + path_text(path));
}

}  // namespace platform
