#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/detail/file_io_backend.h"
#include "platform/fd_io.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_text_windows.h"

// Links are never followed where Linux opens with O_NOFOLLOW: a handle is
// opened on the reparse point itself (a symbolic link or a junction) and
// refused when it is one.

namespace platform {
namespace {

// Binary mode: the bytes written are the bytes stored (no CR before LF);
// not inherited: children get only the handles they are given.
constexpr int kOpenFlags = _O_BINARY | _O_NOINHERIT;

UniqueFd open_for_writing(const std::filesystem::path& path, int extra_flags) {
  UniqueFd fd(::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | kOpenFlags | extra_flags,
                       _S_IREAD | _S_IWRITE));
  if (!fd)
    throw system_error("open " + path_text(path));
  return fd;
}

// `fd` moved above descriptor 2: a closed standard stream would otherwise
// be this file, and whatever the process prints would land in it.
UniqueFd above_standard_streams(UniqueFd fd, const std::filesystem::path& path) {
  std::vector<UniqueFd> held;  // the low descriptors taken until one above is found
  while (fd && fd.get() <= 2) {
    UniqueFd next(::_dup(fd.get()));
    if (!next)
      throw system_error("dup " + path_text(path));
    held.push_back(std::move(fd));
    fd = std::move(next);
  }
  return fd;
}

// Other processes may read, write, rename or remove a file while it is open
// here, as on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_absence(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

[[noreturn]] void throw_not_regular(const std::filesystem::path& path, std::string_view kind) {
  throw NotRegularFile(path_text(path) + " is " + std::string(kind) + ", not a regular file");
}

// Linux's words for a link that O_NOFOLLOW refused.
[[noreturn]] void throw_link_not_followed(const std::filesystem::path& path) {
  throw system_error("open " + path_text(path) + " (a symbolic link, not followed)", ELOOP);
}

BY_HANDLE_FILE_INFORMATION information_of(HANDLE handle, const std::filesystem::path& path,
                                          std::string_view call = "fstat ") {
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(handle, &info) == 0)
    throw windows_error(std::string(call) + path_text(path));
  return info;
}

bool is_reparse_point(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_directory(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

FileLinks links_from(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileLinks{
      .device = info.dwVolumeSerialNumber,
      .inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
      .count = info.nNumberOfLinks};
}

FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) {
  // FILETIME counts 100-nanosecond intervals.
  const std::uint64_t written =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime;
  const FileLinks links = links_from(info);
  return FileStamp{.device = links.device,
                   .inode = links.inode,
                   .modified_ns = static_cast<std::int64_t>(written) * 100,
                   .size = static_cast<std::int64_t>(size_of(info))};
}

// A file handle that is no regular file (a pipe, a console, a device, a
// directory) is refused with what it is.
void require_regular(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info,
                     const std::filesystem::path& path) {
  switch (::GetFileType(handle)) {
    case FILE_TYPE_PIPE:
      throw_not_regular(path, "a FIFO");
    case FILE_TYPE_CHAR:
      throw_not_regular(path, "a device");
    default:
      break;
  }
  if (is_directory(info))
    throw_not_regular(path, "a directory");
}

// The C runtime's descriptor for `handle`, which it then owns; binary, so
// the bytes read are the bytes stored.
UniqueFd descriptor_for(UniqueHandle handle, int access, const std::filesystem::path& path) {
  UniqueFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), access | _O_BINARY));
  if (!fd)
    throw system_error("open " + path_text(path));
  static_cast<void>(handle.release());
  return fd;
}

// Opens `path` itself, never what a reparse point there names, for reading
// (directories too). None when nothing usable is there; a link is refused
// as NotRegularFile naming `shown`.
std::optional<UniqueHandle> open_component(const std::filesystem::path& path,
                                           const std::filesystem::path& shown) {
  // Without FILE_SHARE_DELETE a directory on the way cannot be renamed or
  // replaced by a link while the walk goes on below it.
  UniqueHandle handle(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle)
    return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(handle.get(), &info) == 0)
    return std::nullopt;
  if (is_reparse_point(info))
    throw_not_regular(shown, "a symbolic link (not followed)");
  return handle;
}

// The regular file at `relative` below `root`, opened through directories
// that are no links, each held open until the file is; none when nothing
// usable is there.
std::optional<UniqueHandle> open_regular_below(const std::filesystem::path& root,
                                               const std::filesystem::path& relative) {
  std::vector<UniqueHandle> directories;
  std::optional<UniqueHandle> opened = open_component(root, root);
  std::filesystem::path walked = root;
  const std::filesystem::path parts = relative.relative_path();
  for (auto part = parts.begin(); opened && part != parts.end(); ++part) {
    if (!is_directory(information_of(opened->get(), walked)))
      return std::nullopt;
    directories.push_back(std::move(*opened));
    walked /= *part;
    opened = open_component(walked, walked);
  }
  if (!opened)
    return std::nullopt;
  const auto info = information_of(opened->get(), walked);
  // A directory cannot be read: that is nothing to read, not a hazard.
  if (is_directory(info))
    return std::nullopt;
  require_regular(opened->get(), info, walked);
  return opened;
}

// A reader that has the target open for a moment makes its replacement
// fail with "access denied" (Linux replaces it under the reader); the
// replacement is tried again until the reader is done, within a bound.
constexpr std::chrono::milliseconds kReplaceRetryBound{2000};
constexpr std::chrono::milliseconds kLongestReplacePause{25};

void replace_with_retries(const std::filesystem::path& temporary,
                          const std::filesystem::path& target) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + kReplaceRetryBound;
  auto pause = std::chrono::milliseconds(1);
  while (::MoveFileExW(temporary.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    const DWORD error = ::GetLastError();
    const bool held_by_a_reader = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held_by_a_reader || Clock::now() >= give_up)
      throw windows_error("rename " + path_text(temporary), error);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestReplacePause);
  }
}

bool regular_or_absent(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return status.type() == std::filesystem::file_type::regular ||
         status.type() == std::filesystem::file_type::not_found;
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd = open_for_writing(path, _O_TRUNC);
  write_all(fd.get(), bytes, path_text(path));
  // close can report a deferred write error; ownership ends either way.
  if (::_close(fd.release()) != 0)
    throw system_error("close " + path_text(path));
}

namespace {

// The writer's lock is a byte-range lock of LockFileEx on a handle of its
// own, which shares deletion so that the temporary can be renamed while it
// is held. The range lies far past any content: Windows' locks are
// mandatory, and one over the content would stop the writer's own writes
// through the other handle.
constexpr DWORD kWriterLockOffsetHigh = 0x40000000;

// What one attempt to take the writer's lock on `handle` came to. Throws
// std::system_error naming "LockFileEx PATH".
LockAttempt try_writer_lock(HANDLE handle, const std::filesystem::path& path) {
  OVERLAPPED far_past_the_content{};
  far_past_the_content.OffsetHigh = kWriterLockOffsetHigh;
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &far_past_the_content) != 0)
    return LockAttempt::taken;
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION)
    return LockAttempt::held_elsewhere;
  throw windows_error("LockFileEx " + path_text(path), error);
}

// How many fresh names AtomicFile tries when a sweep holds each lock first.
constexpr int kTemporaryAttempts = 4;

// A descriptor of a handle of its own that holds the writer's lock of the
// new temporary until it is closed; an empty one where the file system keeps
// no locks (a sweep cannot take one there either, so it never removes the
// temporary); none when a sweep holds it at the moment.
std::optional<UniqueFd> writer_lock(const std::filesystem::path& temporary) {
  UniqueHandle handle(::CreateFileW(temporary.c_str(), GENERIC_READ, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle)
    throw windows_error("open " + path_text(temporary));
  try {
    if (try_writer_lock(handle.get(), temporary) != LockAttempt::taken)
      return std::nullopt;
  } catch (const std::system_error& failure) {
    const auto code = static_cast<DWORD>(failure.code().value());
    if (code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION)
      throw;
    return UniqueFd();
  }
  return descriptor_for(std::move(handle), _O_RDONLY, temporary);
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
  // A unique name beside the target keeps the rename on one volume.
  std::random_device entropy;
  for (int attempt = 1;; ++attempt) {
    temporary_ = target_.parent_path() /
                 to_wide(atomic_write_prefix(path_text(target_.filename())) +
                             std::to_string(::_getpid()) + "-" + std::to_string(entropy()),
                         "temporary name");
    UniqueFd created = open_for_writing(temporary_, _O_EXCL);
    remover_.emplace(temporary_);
    fd_ = above_standard_streams(std::move(created), temporary_);
    // A sweep that opened the new file before the lock was taken cannot
    // delete it (the writer's handle does not share deletion), but may hold
    // the lock for a moment; then a new name is tried.
    if (auto held = writer_lock(temporary_)) {
      writer_lock_ = std::move(*held);
      return;
    }
    if (attempt == kTemporaryAttempts)
      throw windows_error("LockFileEx " + path_text(temporary_), ERROR_LOCK_VIOLATION);
    fd_.reset();
    remover_.reset();
  }
}

AtomicFile::Remover::~Remover() {
  if (!kept_)
    ::DeleteFileW(path_.c_str());
}

void AtomicFile::set_mode(mode_t mode) {
  // Windows keeps one permission of these: whether the owner may write.
  const int permissions = (mode & 0200) != 0 ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  if (::_wchmod(temporary_.c_str(), permissions) != 0)
    throw system_error("fchmod " + path_text(temporary_));
}

void AtomicFile::commit(std::string_view bytes) {
  write_all(fd_.get(), bytes, path_text(temporary_));
  if (::_commit(fd_.get()) != 0)
    throw system_error("fsync " + path_text(temporary_));
  if (::_close(fd_.release()) != 0)
    throw system_error("close " + path_text(temporary_));
  // The writer's lock, on its own handle, outlasts the close: a sweep never
  // finds the temporary unlocked before the rename.
  replace_with_retries(temporary_, target_);
  remover_->keep();
  writer_lock_.reset();
}

detail::ReplacementTarget detail::replacement_target(const std::filesystem::path& target) {
  // A device (NUL, CON) cannot be replaced, and must not be.
  if (!regular_or_absent(target)) {
    UniqueFd stream(::_wopen(target.c_str(), _O_WRONLY | kOpenFlags));
    if (!stream)
      throw system_error("open " + path_text(target));
    return {above_standard_streams(std::move(stream), target), {}};
  }
  // Through a link the file it names is replaced; the link stays.
  std::error_code error;
  const auto resolved = std::filesystem::exists(target, error)
                            ? std::filesystem::canonical(target, error)
                            : std::filesystem::path();
  return {UniqueFd(), resolved.empty() ? target : resolved};
}

UniqueFd detail::open_for_reading(const std::filesystem::path& path) noexcept {
  return UniqueFd(::_wopen(path.c_str(), _O_RDONLY | kOpenFlags));
}

void detail::close_checked(UniqueFd fd, const std::string& what) {
  if (::_close(fd.release()) != 0)
    throw system_error("close " + what);
}

void detail::remove_at_once(const std::filesystem::path& path) noexcept {
  ::DeleteFileW(path.c_str());
}

bool detail::remove_if_abandoned(const std::filesystem::path& path) {
  const UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!handle || ::GetFileType(handle.get()) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(handle.get(), &info) == 0 || is_reparse_point(info) ||
      is_directory(info))
    return false;
  try {
    if (try_writer_lock(handle.get(), path) != LockAttempt::taken)
      return false;
  } catch (const std::system_error&) {
    // No lock to be had here: no proof that the writer is gone either.
    return false;
  }
  // Deleted while the lock is held: this handle shares deletion, so the
  // name goes now and the file once the handle is closed.
  return ::DeleteFileW(path.c_str()) != 0;
}

bool path_exists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<RegularFileContent> read_regular_file(const std::filesystem::path& path,
                                                    std::size_t limit) {
  UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) {
    const DWORD error = ::GetLastError();
    if (is_absence(error))
      return std::nullopt;
    throw windows_error("open " + path_text(path), error);
  }
  const auto info = information_of(handle.get(), path);
  require_regular(handle.get(), info, path);
  // The size is checked before reading, so an oversized file costs nothing.
  if (size_of(info) > limit)
    throw InputTooLarge(path_text(path) + " is larger than its limit of " + describe_size(limit));
  const UniqueFd fd = descriptor_for(std::move(handle), _O_RDONLY, path);
  // The read itself still stops at the limit in case the file grows.
  return RegularFileContent{read_to_end(fd.get(), path_text(path), limit), stamp_of(info)};
}

std::optional<std::string> read_regular_file_below(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative,
                                                   std::size_t limit) {
  const auto path = root / relative;
  std::optional<UniqueHandle> handle = open_regular_below(root, relative);
  if (!handle)
    return std::nullopt;
  // The size is checked first, so an oversized file costs nothing to refuse.
  if (size_of(information_of(handle->get(), path)) > limit)
    throw InputTooLarge(path_text(path) + " is larger than its limit of " + describe_size(limit));
  const UniqueFd fd = descriptor_for(std::move(*handle), _O_RDONLY, path);
  try {
    return read_to_end(fd.get(), path_text(path), limit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool regular_file_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
  return open_regular_below(root, relative).has_value();
}

UniqueFd open_or_create_regular(const std::filesystem::path& path) {
  // On the reparse point itself: a link is refused, never created through.
  UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                    OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) {
    const DWORD error = ::GetLastError();
    // A directory cannot be opened for writing; say so as Linux does.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      throw system_error("open " + path_text(path), EISDIR);
    throw windows_error("open " + path_text(path), error);
  }
  const auto info = information_of(handle.get(), path);
  if (is_reparse_point(info))
    throw_link_not_followed(path);
  require_regular(handle.get(), info, path);
  return descriptor_for(std::move(handle), _O_RDWR, path);
}

bool regular_file_exists(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (is_absence(error))
      return false;
    throw windows_error("lstat " + path_text(path), error);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    throw_link_not_followed(path);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    throw_not_regular(path, "a directory");
  return true;
}

FileLinks links_of(int fd, const std::filesystem::path& path) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE)
    throw system_error("fstat " + path_text(path), EBADF);
  return links_from(information_of(handle, path, "fstat "));
}

FileLinks links_at(const std::filesystem::path& path) {
  // No access asked for: the attributes can be read even of a file that
  // another process holds open without sharing.
  const UniqueHandle handle(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                          nullptr));
  if (!handle)
    throw windows_error("lstat " + path_text(path));
  return links_from(information_of(handle.get(), path, "lstat "));
}

void update_times(int fd, const std::filesystem::path& path) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE)
    throw system_error("futimens " + path_text(path), EBADF);
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  if (::SetFileTime(handle, nullptr, &now, &now) == 0)
    throw windows_error("futimens " + path_text(path));
}

void truncate_file(int fd, std::uint64_t size, const std::filesystem::path& path) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
    throw system_error("ftruncate " + path_text(path), EFBIG);
  if (const errno_t error = ::_chsize_s(fd, static_cast<long long>(size)); error != 0)
    throw system_error("ftruncate " + path_text(path), error);
}

std::optional<mode_t> regular_file_mode(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || status.type() != std::filesystem::file_type::regular)
    return std::nullopt;
  // Windows keeps one permission of these: whether the owner may write.
  return static_cast<mode_t>(status.permissions() & std::filesystem::perms::mask);
}

bool create_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
  return ::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr) != 0;
}

void remove_file(const std::filesystem::path& path) {
  // DeleteFileW removes a symbolic link itself, never what it names.
  if (::DeleteFileW(path.c_str()) == 0 && !is_absence(::GetLastError()))
    throw windows_error("unlink " + path_text(path));
}

std::optional<std::error_code> directory_write_refusal(const std::filesystem::path& directory) {
  if (::_waccess(directory.c_str(), 2) == 0)
    return std::nullopt;
  const int error = errno;
  if (error != EACCES)
    return std::nullopt;
  return std::error_code(error, std::generic_category());
}

}  // namespace platform
