#pragma once
// Whole-file reads and writes with errors that name the call and the path.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

/// Writes `bytes` to `path`, creating it or replacing its whole content.
/// Throws std::system_error ("open PATH: reason", "write PATH: reason").
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Writes `bytes` to a temporary file beside `path`, syncs it and renames it
/// over `path`, so readers see the old or the new content, never a mix. With
/// `mode`, the new file gets exactly those permission bits (no umask), for
/// instance those of the file it replaces. Throws std::system_error naming
/// the failed call; the temporary is removed.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           std::optional<mode_t> mode = std::nullopt);

/// The whole content of `path`, or none if it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

/// True if a file or directory exists at `path` (links followed); a path
/// whose state cannot be read counts as absent.
bool path_exists(const std::filesystem::path& path);

/// Thrown when a path that must name a regular file names a FIFO, a device,
/// a directory or a socket; what() names the path and what it is.
class NotRegularFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Thrown when input is larger than its reader allows; what() names the
/// input and the limit.
class InputTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// `bytes` as people read a size limit: "64 KiB", "16 MiB", "100 bytes". Never fails.
std::string describe_size(std::size_t bytes);

/// What identifies one version of a file: it changes when the file is
/// replaced or rewritten.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

/// A regular file's content and the stamp of the version that was read.
struct RegularFileContent {
  std::string bytes;
  FileStamp stamp;
};

/// Reads the regular file at `path` (links followed), opened without
/// blocking so a FIFO or device never stalls the caller. None when nothing
/// is at `path`. Throws NotRegularFile, InputTooLarge when it holds more than
/// `limit` bytes (nothing beyond the limit is read), or std::system_error
/// naming "open", "fstat" or "read" and the path.
std::optional<RegularFileContent> read_regular_file(const std::filesystem::path& path,
                                                    std::size_t limit);

/// Opens the regular file at `path` for reading and writing, creating it
/// (mode 0644) when missing; an existing file keeps its content. Never
/// follows a symbolic link and never blocks on a FIFO. Throws
/// std::system_error naming "open PATH" (a link is named as one) or
/// NotRegularFile; nothing is created or changed then.
UniqueFd open_or_create_regular(const std::filesystem::path& path);

/// Whether a regular file is at `path`, looked at without following a
/// link; false when nothing is there. Throws std::system_error naming
/// "open PATH (a symbolic link, not followed)" for a link or "lstat PATH",
/// or NotRegularFile for any other kind of file.
bool regular_file_exists(const std::filesystem::path& path);

/// Creates the empty regular file `path` or, when it exists, only updates
/// its times, like touch(1) but never through a symbolic link. Throws as
/// open_or_create_regular, or std::system_error naming "futimens PATH".
void touch_regular_file(const std::filesystem::path& path);

/// The start of the names write_file_atomically gives its temporaries
/// beside a file named `name`: ".NAME.tmp-", then the writer's process id,
/// '-' and a random number. Never fails.
std::string atomic_write_prefix(std::string_view name);

}  // namespace platform
