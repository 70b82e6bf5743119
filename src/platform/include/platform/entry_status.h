#pragma once
// What a directory entry is, looked at without following a link: for
// listings that show a test home as it was left.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace platform {

/// The kinds of entry a listing tells apart.
enum class EntryKind { directory, symlink, regular, other };

/// One entry as it is, links not followed.
struct EntryStatus {
  std::error_code error;  ///< set when the entry could not be looked at; the rest is then empty
  EntryKind kind = EntryKind::other;
  std::uintmax_t size = 0;   ///< bytes, for a regular file
  unsigned type_bits = 0;    ///< for `other`: the file type bits of its mode (POSIX; 0 on Windows)
  unsigned permissions = 0;  ///< the permission bits of its mode (POSIX; 0 on Windows)
  std::optional<std::uint32_t> owner;  ///< the owning user's id (POSIX; none on Windows)
};

/// What `path` itself is (lstat on POSIX). Never throws: a failure is in
/// `error`.
EntryStatus entry_status(const std::filesystem::path& path);

/// Whether this system's file system has what POSIX gives: FIFOs, device
/// files such as /dev/zero, permission bits and owners, links any user may
/// make. False on Windows. Never fails.
bool posix_file_system();

/// This process's real user id; none on Windows. Never fails.
std::optional<std::uint32_t> current_user_id();

/// Makes a FIFO at `path` that only its owner may use. Throws
/// std::system_error ("mkfifo PATH: ..."), always where the file system has
/// no FIFOs (posix_file_system() is false).
void make_fifo(const std::filesystem::path& path);

}  // namespace platform
