#pragma once
// What a directory entry is, looked at without following a link: for
// listings that show a test home as it was left.

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace platform {

/// The kinds of entry a listing tells apart.
enum class EntryKind { directory, symlink, regular, other };

/// One entry as it is, links not followed.
struct EntryStatus {
  std::error_code error;  ///< set when the entry could not be looked at; the rest is then empty
  EntryKind kind = EntryKind::other;
  std::uintmax_t size = 0;  ///< bytes, for a regular file
  unsigned type_bits = 0;   ///< for `other`: the file type bits of its mode (POSIX; 0 on Windows)
};

/// What `path` itself is (lstat on POSIX). Never throws: a failure is in
/// `error`.
EntryStatus entry_status(const std::filesystem::path& path);

}  // namespace platform
