#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <system_error>

#include "platform/fd_io.h"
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

void require_regular(const struct stat& info, const std::filesystem::path& path) {
  if (!S_ISREG(info.st_mode))
    throw NotRegularFile(path.string() + " is " + std::string(kind_of(info.st_mode)) +
                         ", not a regular file");
}

FileStamp stamp_of(const struct stat& info) {
  return FileStamp{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::int64_t>(info.st_size)};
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

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd = open_for_writing(path, O_TRUNC);
  write_all(fd.get(), bytes, path.string());
  // close can report a deferred write error; ownership ends either way.
  if (::close(fd.release()) != 0)
    throw system_error("close " + path.string());
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           std::optional<mode_t> mode) {
  // A unique name beside the target keeps the rename on one file system.
  std::random_device entropy;
  const auto temp =
      path.parent_path() / (atomic_write_prefix(path.filename().string()) +
                            std::to_string(::getpid()) + "-" + std::to_string(entropy()));
  struct TempRemover {
    const std::filesystem::path& path;
    bool armed = true;
    ~TempRemover() {
      if (armed)
        ::unlink(path.c_str());
    }
  } remover{temp};

  UniqueFd fd = open_for_writing(temp, O_EXCL);
  // Set before the rename, so the file never appears with other permissions.
  if (mode && ::fchmod(fd.get(), *mode) != 0)
    throw system_error("fchmod " + temp.string());
  write_all(fd.get(), bytes, temp.string());
  if (::fsync(fd.get()) != 0)
    throw system_error("fsync " + temp.string());
  if (::close(fd.release()) != 0)
    throw system_error("close " + temp.string());
  if (::rename(temp.c_str(), path.c_str()) != 0)
    throw system_error("rename " + temp.string());
  remover.armed = false;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::nullopt;
  try {
    return read_to_end(fd.get(), path.string());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0)
    return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0)
    return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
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

void touch_regular_file(const std::filesystem::path& path) {
  const UniqueFd fd = open_or_create_regular(path);
  // Without truncation an existing file's times would stay put, and a
  // watcher of the marker would miss the nudge.
  if (::futimens(fd.get(), nullptr) != 0)
    throw system_error("futimens " + path.string());
}

std::string atomic_write_prefix(std::string_view name) {
  return "." + std::string(name) + ".tmp-";
}

}  // namespace platform
