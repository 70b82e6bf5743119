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
#include <system_error>

#include "platform/input_limit.h"
#include "platform/interrupt.h"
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

/// A file written under a temporary name beside its target and renamed over
/// the target only when complete: readers see the old or the new content,
/// never a mix, and work that ends early leaves the old content in place.
/// The temporary is removed when the owner ends without commit().
class AtomicFile {
 public:
  /// Creates the empty temporary (atomic_write_prefix of the target's name,
  /// the process id, '-', a random number; mode 0644 less the umask) on a
  /// descriptor above 2, so that writing it never mixes with standard
  /// streams, and holds its writer's lock until the rename or the owner's
  /// end (see remove_stale_temporaries; on a file system that keeps no
  /// locks it goes on without, and no sweep removes it). Throws
  /// std::system_error naming "open TEMP", "fcntl TEMP", "fstat TEMP" or
  /// "flock TEMP" (on Windows "LockFileEx TEMP").
  explicit AtomicFile(std::filesystem::path target);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Where the content waits until commit(); the same on every call.
  const std::filesystem::path& temporary_path() const { return temporary_; }

  /// Gives the temporary exactly the permission bits `mode` (no umask), for
  /// instance those of the file it replaces. Throws std::system_error
  /// naming "fchmod TEMP".
  void set_mode(mode_t mode);

  /// Writes `bytes` as the whole content, syncs it and renames the temporary
  /// over the target. At most once. Throws std::system_error naming "write",
  /// "fsync", "close" or "rename" and the temporary; the target is then as
  /// it was, and the temporary is removed when the owner ends.
  void commit(std::string_view bytes);

 private:
  // Removes the file at a path when destroyed, unless kept.
  class Remover {
   public:
    explicit Remover(const std::filesystem::path& path) : path_(path) {}
    Remover(const Remover&) = delete;
    Remover& operator=(const Remover&) = delete;
    ~Remover();
    void keep() { kept_ = true; }

   private:
    const std::filesystem::path& path_;
    bool kept_ = false;
  };

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  UniqueFd writer_lock_;            // released last: the temporary goes while it is held
  std::optional<Remover> remover_;  // armed once the temporary exists
  UniqueFd fd_;
};

/// A report file written once, whole, when work ends: a regular file, a
/// new one or a symbolic link (itself, never what it leads to) is replaced
/// atomically through an AtomicFile, so work that ends early or is killed
/// leaves the previous content; a device or FIFO (also through a link of
/// this user or root, as /dev/stdout) is written as it is. A second stop
/// signal removes the waiting temporary.
class FileReplacement {
 public:
  /// Prepares the write now, so that an unusable target is known before the
  /// work: a FIFO that nobody reads is refused ("open TARGET (a FIFO with no
  /// reader): ..."). First removes the temporaries that writers which are
  /// gone left beside the target. Throws std::system_error "open TARGET:
  /// reason" naming `target` as given ("open TARGET: its directory DIR is
  /// not writable: reason" when the directory refuses new files), or
  /// "fcntl ...".
  explicit FileReplacement(const std::filesystem::path& target);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  /// Writes `bytes` as the whole content and puts it in place. At most once.
  /// Throws std::system_error naming the failed call ("write", "fsync",
  /// "close", "rename") and the file; a replaced target is then unchanged.
  void commit(std::string_view bytes);

 private:
  std::string target_;
  std::optional<AtomicFile> replacement_;  // for a regular or new target
  UniqueFd stream_;                        // for any other target
  std::optional<OnHardStop> hard_stop_;    // last: unregistered first
};

/// The whole content of `path`, or none if it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

/// True if a file or directory exists at `path` (links followed); a path
/// whose state cannot be read counts as absent.
bool path_exists(const std::filesystem::path& path);

/// Thrown when a path that must name a regular file names a FIFO, a device,
/// a directory, a socket or (where links are not followed) a symbolic
/// link; what() names the path and what it is.
class NotRegularFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

/// Reads the regular file at `relative` below the directory `root`, never
/// following a symbolic link in any component (so never out of `root`) and
/// never blocking on a FIFO or device. None when nothing is there, a
/// directory is there, or it cannot be opened or read (permissions, I/O
/// errors). Throws NotRegularFile naming `root`/`relative` and what is there
/// (a FIFO, a device, a socket, a symbolic link), or InputTooLarge when it holds
/// more than `limit` bytes (nothing beyond the limit is read).
std::optional<std::string> read_regular_file_below(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative,
                                                   std::size_t limit);

/// Whether a regular file is at `relative` below `root`, looked at as
/// read_regular_file_below does; false when nothing is there or it cannot
/// be opened. Throws NotRegularFile like it.
bool regular_file_below(const std::filesystem::path& root, const std::filesystem::path& relative);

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

/// What a file's names are: the file system and the file they lead to, and
/// how many names (hard links) it has.
struct FileLinks {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t count = 0;
};

/// The links of the file open on `fd`, named `path` in messages. Throws
/// std::system_error naming "fstat PATH".
FileLinks links_of(int fd, const std::filesystem::path& path);

/// The links of what is at `path`, a link itself looked at rather than
/// followed. Throws std::system_error naming "lstat PATH" (also when
/// nothing is there).
FileLinks links_at(const std::filesystem::path& path);

/// Sets the access and modification times of the file open on `fd` (for
/// writing) to now. Throws std::system_error naming "futimens PATH".
void update_times(int fd, const std::filesystem::path& path);

/// Cuts or extends the file open on `fd` (for writing) to `size` bytes.
/// Throws std::system_error naming "ftruncate PATH".
void truncate_file(int fd, std::uint64_t size, const std::filesystem::path& path);

/// The permission bits of the regular file at `path` (links followed); none
/// when nothing, or something other than a regular file, is there, or it
/// cannot be looked at. Never fails.
std::optional<mode_t> regular_file_mode(const std::filesystem::path& path);

/// Gives the file at `existing` the second name `link`; false when it
/// cannot (`link` is taken, the file system has no hard links, no
/// permission). Never fails otherwise.
bool create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);

/// Removes the file at `path`, a link itself and never what it leads to;
/// nothing there is no failure. Throws std::system_error naming
/// "unlink PATH".
void remove_file(const std::filesystem::path& path);

/// Why new files cannot be made in `directory`: no permission or a
/// read-only file system; none when they can, or when it cannot be told.
/// Never fails.
std::optional<std::error_code> directory_write_refusal(const std::filesystem::path& directory);

/// Removes the temporaries that writers which are gone left beside `target`:
/// regular files named as AtomicFile names them whose writer's lock can be
/// taken. The lock, not the process id in the name, tells a live writer,
/// also one in another PID namespace (a container sharing the directory).
/// Returns how many were removed. A directory that cannot be listed, and a
/// file that cannot be opened, locked or removed, are passed over. Never
/// fails but for lack of memory.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

/// The start of the names write_file_atomically gives its temporaries
/// beside a file named `name`: ".NAME.tmp-", then the writer's process id
/// (for the people who look; it decides nothing), '-' and a random number.
/// Never fails.
std::string atomic_write_prefix(std::string_view name);

}  // namespace platform
