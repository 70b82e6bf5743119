#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <system_error>

#include "platform/detail/file_io_backend.h"
#include "platform/fd_io.h"
#include "platform/file_lock.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// What a non-regular file is, for messages.
std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "a device";
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISSOCK(mode))
    return "a socket";
  return "not a regular file";
}

struct stat stat_of(int fd, const std::filesystem::path& path) {
  struct stat info;
  if (::fstat(fd, &info) != 0)
    throw system_error("fstat " + path.string());
  return info;
}

[[noreturn]] void throw_not_regular(const std::filesystem::path& path, std::string_view kind) {
  throw NotRegularFile(path.string() + " is " + std::string(kind) + ", not a regular file");
}

void require_regular(const struct stat& info, const std::filesystem::path& path) {
  if (!S_ISREG(info.st_mode))
    throw_not_regular(path, kind_of(info.st_mode));
}

FileLinks links_from(const struct stat& info) {
  return FileLinks{.device = static_cast<std::uint64_t>(info.st_dev),
                   .inode = static_cast<std::uint64_t>(info.st_ino),
                   .count = static_cast<std::uint64_t>(info.st_nlink)};
}

FileStamp stamp_of(const struct stat& info) {
  return FileStamp{.device = static_cast<std::uint64_t>(info.st_dev),
                   .inode = static_cast<std::uint64_t>(info.st_ino),
                   .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                  info.st_mtim.tv_nsec,
                   .size = static_cast<std::int64_t>(info.st_size)};
}

// O_NOFOLLOW reports a link as ELOOP, whose text ("Too many levels of
// symbolic links") hides the reason; the message says it plainly.
[[noreturn]] void throw_open_error(const std::filesystem::path& path) {
  const int error = errno;
  if (error == ELOOP)
    throw system_error("open " + path.string() + " (a symbolic link, not followed)", error);
  throw system_error("open " + path.string(), error);
}

UniqueFd open_for_writing(const std::filesystem::path& path, int extra_flags) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0644));
  if (!fd)
    throw system_error("open " + path.string());
  return fd;
}

// `fd` moved above descriptor 2: a closed standard stream would otherwise
// be this file, and whatever the process prints would land in it.
UniqueFd above_standard_streams(UniqueFd fd, const std::filesystem::path& path) {
  if (fd.get() > STDERR_FILENO)
    return fd;
  UniqueFd above(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!above)
    throw system_error("fcntl " + path.string());
  return above;
}

// Opens `name` in the directory `dir` without following a link and without
// blocking. None when nothing usable is there (absent, a non-directory where
// a directory was expected, no permission, an I/O error); a link is refused.
std::optional<UniqueFd> open_component(int dir, const std::string& name, int flags,
                                       const std::filesystem::path& shown) {
  UniqueFd fd(::openat(dir, name.c_str(),
                       flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd)
    return fd;
  // ELOOP or ENOTDIR may mean a link; anything else means nothing to read.
  struct stat info;
  if ((errno == ELOOP || errno == ENOTDIR) &&
      ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
    throw_not_regular(shown, "a symbolic link (not followed)");
  return std::nullopt;
}

// The regular file at `relative` below `root`, opened for reading through
// directories that are no links; none when nothing usable is there.
std::optional<UniqueFd> open_regular_below(const std::filesystem::path& root,
                                           const std::filesystem::path& relative) {
  std::optional<UniqueFd> dir = open_component(AT_FDCWD, root.string(), O_DIRECTORY, root);
  std::filesystem::path walked = root;
  const std::filesystem::path parts = relative.relative_path();
  for (auto part = parts.begin(); dir && part != parts.end(); ++part) {
    walked /= *part;
    const bool last = std::next(part) == parts.end();
    dir = open_component(dir->get(), part->string(), last ? 0 : O_DIRECTORY, walked);
    if (!dir || !last)
      continue;
    // A directory cannot be read: that is nothing to read, not a hazard.
    const struct stat info = stat_of(dir->get(), walked);
    if (S_ISDIR(info.st_mode))
      return std::nullopt;
    require_regular(info, walked);
  }
  return dir;
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd = open_for_writing(path, O_TRUNC);
  write_all(fd.get(), bytes, path.string());
  // close can report a deferred write error; ownership ends either way.
  if (::close(fd.release()) != 0)
    throw system_error("close " + path.string());
}

namespace {

// The writer's lock is flock(2)'s: it belongs to the open file description,
// so a sweep's own open conflicts with it even inside the writer's process,
// and no other descriptor of the process can drop it (fcntl record locks
// end at the first close of any descriptor of the file, and a process never
// conflicts with its own); the kernel keeps it for every PID namespace, and
// Linux, macOS and the BSDs all have it (F_OFD_SETLK, alike, is Linux's).

// How many fresh names AtomicFile tries when a sweep removes each first.
constexpr int kTemporaryAttempts = 4;

// Whether a failed lock says the file system keeps no locks (an NFS mount
// without its lock daemon): a sweep cannot take one there either, so it
// never removes the temporary, and the writer goes on without.
bool keeps_no_locks(const std::system_error& failure) {
  const int code = failure.code().value();
  return code == ENOLCK || code == EOPNOTSUPP || code == EINVAL;
}

// A second descriptor of the new temporary open on `fd` that holds the
// writer's lock until it is closed, after `fd` itself has been; an empty one
// where the file system keeps no locks; none when a sweep took the lock
// first and so removes (or removed) the file.
std::optional<UniqueFd> writer_lock(int fd, const std::filesystem::path& temporary) {
  try {
    if (try_lock_exclusively(fd, temporary) != LockAttempt::taken ||
        links_of(fd, temporary).count == 0)
      return std::nullopt;
  } catch (const std::system_error& failure) {
    if (!keeps_no_locks(failure))
      throw;
    return UniqueFd();
  }
  UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!held)
    throw system_error("fcntl " + temporary.string());
  return held;
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
  // A unique name beside the target keeps the rename on one file system.
  std::random_device entropy;
  for (int attempt = 1;; ++attempt) {
    temporary_ =
        target_.parent_path() / (atomic_write_prefix(target_.filename().string()) +
                                 std::to_string(::getpid()) + "-" + std::to_string(entropy()));
    UniqueFd created = open_for_writing(temporary_, O_EXCL | O_NOFOLLOW);
    remover_.emplace(temporary_);
    fd_ = above_standard_streams(std::move(created), temporary_);
    // Between the creation and the lock, another run's sweep may see an
    // unlocked temporary and remove it; then a new name is tried.
    if (auto held = writer_lock(fd_.get(), temporary_)) {
      writer_lock_ = std::move(*held);
      return;
    }
    if (attempt == kTemporaryAttempts)
      throw system_error("flock " + temporary_.string(), EWOULDBLOCK);
    fd_.reset();
    remover_.reset();
  }
}

AtomicFile::Remover::~Remover() {
  if (!kept_)
    ::unlink(path_.c_str());
}

void AtomicFile::set_mode(mode_t mode) {
  // Set before the rename, so the file never appears with other permissions.
  if (::fchmod(fd_.get(), mode) != 0)
    throw system_error("fchmod " + temporary_.string());
}

void AtomicFile::commit(std::string_view bytes) {
  write_all(fd_.get(), bytes, temporary_.string());
  if (::fsync(fd_.get()) != 0)
    throw system_error("fsync " + temporary_.string());
  if (::close(fd_.release()) != 0)
    throw system_error("close " + temporary_.string());
  // The writer's lock, held by its own descriptor, outlasts the close: a
  // sweep never finds the temporary unlocked before the rename.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0)
    throw system_error("rename " + temporary_.string());
  remover_->keep();
  writer_lock_.reset();
}

namespace {

// What FileReplacement finds at its target, a link looked at, not followed.
struct TargetKind {
  bool exists = false;
  bool link = false;
  bool written_in_place = false;  // a device, FIFO or directory, reached without an untrusted link
};

TargetKind kind_of_target(const std::filesystem::path& target) {
  TargetKind kind;
  struct stat own;
  kind.exists = ::lstat(target.c_str(), &own) == 0;
  if (!kind.exists)
    return kind;
  kind.link = S_ISLNK(own.st_mode);
  if (!kind.link) {
    kind.written_in_place = !S_ISREG(own.st_mode);
    return kind;
  }
  // A link of this user or root (/dev/stdout) may lead to a device or FIFO
  // to write into; one another user planted is never written through.
  struct stat led_to;
  const bool trusted = own.st_uid == ::geteuid() || own.st_uid == 0;
  kind.written_in_place =
      trusted && ::stat(target.c_str(), &led_to) == 0 && !S_ISREG(led_to.st_mode);
  return kind;
}

// Opens a device or FIFO for writing without waiting for a reader: a FIFO
// nobody reads is an error now, not a hang at the end of the work.
UniqueFd open_in_place(const std::filesystem::path& target) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd && errno == ENXIO)
    throw system_error("open " + target.string() + " (a FIFO with no reader)", ENXIO);
  if (!fd)
    throw system_error("open " + target.string());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw system_error("fcntl " + target.string());
  return above_standard_streams(std::move(fd), target);
}

}  // namespace

detail::ReplacementTarget detail::replacement_target(const std::filesystem::path& target) {
  // A device or FIFO cannot be replaced, and must not be: /dev/stdout or
  // /dev/null named as the report stay what they are. Anything else is
  // replaced by a new file, a link itself included: the rename puts the
  // file in the link's place and never writes through it.
  if (kind_of_target(target).written_in_place)
    return {open_in_place(target), {}};
  return {UniqueFd(), target};
}

UniqueFd detail::open_for_reading(const std::filesystem::path& path) noexcept {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

void detail::close_checked(UniqueFd fd, const std::string& what) {
  if (::close(fd.release()) != 0)
    throw system_error("close " + what);
}

void detail::remove_at_once(const std::filesystem::path& path) noexcept {
  ::unlink(path.c_str());
}

bool detail::remove_if_abandoned(const std::filesystem::path& path) {
  const UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat opened;
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return false;
  try {
    if (try_lock_exclusively(fd.get(), path) != LockAttempt::taken)
      return false;
  } catch (const std::system_error&) {
    // No lock to be had here (a file system without them): no proof either.
    return false;
  }
  // Removed while the lock is held, and only the file that was locked.
  struct stat named;
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino && ::unlink(path.c_str()) == 0;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<RegularFileContent> read_regular_file(const std::filesystem::path& path,
                                                    std::size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT)
      return std::nullopt;
    throw_open_error(path);
  }
  const struct stat info = stat_of(fd.get(), path);
  require_regular(info, path);
  // The size is checked before reading, so an oversized file costs nothing.
  if (info.st_size > static_cast<off_t>(limit))
    throw InputTooLarge(path.string() + " is larger than its limit of " + describe_size(limit));
  // The read itself still stops at the limit in case the file grows.
  return RegularFileContent{read_to_end(fd.get(), path.string(), limit), stamp_of(info)};
}

std::optional<std::string> read_regular_file_below(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative,
                                                   std::size_t limit) {
  const auto path = root / relative;
  const std::optional<UniqueFd> fd = open_regular_below(root, relative);
  if (!fd)
    return std::nullopt;
  // The size is checked first, so an oversized file costs nothing to refuse.
  if (stat_of(fd->get(), path).st_size > static_cast<off_t>(limit))
    throw InputTooLarge(path.string() + " is larger than its limit of " + describe_size(limit));
  try {
    return read_to_end(fd->get(), path.string(), limit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool regular_file_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
  return open_regular_below(root, relative).has_value();
}

UniqueFd open_or_create_regular(const std::filesystem::path& path) {
  // O_RDWR rather than O_WRONLY: a FIFO opens at once and is then refused,
  // instead of failing with ENXIO for want of a reader.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd)
    throw_open_error(path);
  require_regular(stat_of(fd.get(), path), path);
  return fd;
}

bool regular_file_exists(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return false;
    throw system_error("lstat " + path.string());
  }
  if (S_ISLNK(info.st_mode))
    throw system_error("open " + path.string() + " (a symbolic link, not followed)", ELOOP);
  require_regular(info, path);
  return true;
}

FileLinks links_of(int fd, const std::filesystem::path& path) {
  return links_from(stat_of(fd, path));
}

FileLinks links_at(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0)
    throw system_error("lstat " + path.string());
  return links_from(info);
}

void update_times(int fd, const std::filesystem::path& path) {
  if (::futimens(fd, nullptr) != 0)
    throw system_error("futimens " + path.string());
}

void truncate_file(int fd, std::uint64_t size, const std::filesystem::path& path) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw system_error("ftruncate " + path.string());
}

std::optional<mode_t> regular_file_mode(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return info.st_mode & 07777;
}

bool create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
  return ::link(existing.c_str(), link.c_str()) == 0;
}

void remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw system_error("unlink " + path.string());
}

std::optional<std::error_code> directory_write_refusal(const std::filesystem::path& directory) {
  if (::access(directory.c_str(), W_OK) == 0)
    return std::nullopt;
  const int error = errno;
  if (error != EACCES && error != EPERM && error != EROFS)
    return std::nullopt;
  return std::error_code(error, std::generic_category());
}

}  // namespace platform
