#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <random>
#include <system_error>
#include <vector>

#include "platform/fd_io.h"
#include "platform/file_io.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "platform/wide_text_windows.h"

// The Windows port so far covers what the runner needs (whole-file writes,
// atomic replacement, reads); the no-link-following reads below a root and
// the open/touch helpers of kiv follow with kiv's port.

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

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           std::optional<mode_t> mode) {
  AtomicFile file(path);
  if (mode)
    file.set_mode(*mode);
  file.commit(bytes);
}

AtomicFile::AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
  // A unique name beside the target keeps the rename on one volume.
  std::random_device entropy;
  temporary_ = target_.parent_path() /
               to_wide(atomic_write_prefix(path_text(target_.filename())) +
                           std::to_string(::_getpid()) + "-" + std::to_string(entropy()),
                       "temporary name");
  UniqueFd created = open_for_writing(temporary_, _O_EXCL);
  remover_.emplace(temporary_);
  fd_ = above_standard_streams(std::move(created), temporary_);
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
  if (::MoveFileExW(temporary_.c_str(), target_.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0)
    throw windows_error("rename " + path_text(temporary_));
  remover_->keep();
}

FileReplacement::FileReplacement(const std::filesystem::path& target) : target_(path_text(target)) {
  // A device (NUL, CON) cannot be replaced, and must not be.
  if (!regular_or_absent(target)) {
    stream_ = UniqueFd(::_wopen(target.c_str(), _O_WRONLY | kOpenFlags));
    if (!stream_)
      throw system_error("open " + target_);
    stream_ = above_standard_streams(std::move(stream_), target);
    return;
  }
  // Through a link the file it names is replaced; the link stays.
  std::error_code error;
  const auto resolved = std::filesystem::exists(target, error)
                            ? std::filesystem::canonical(target, error)
                            : std::filesystem::path();
  try {
    replacement_.emplace(resolved.empty() ? target : resolved);
  } catch (const std::system_error& failure) {
    // The temporary's name means nothing to the user; the target does.
    throw system_error("open " + target_, failure.code().value());
  }
  const std::wstring temporary = replacement_->temporary_path().native();
  hard_stop_.emplace([temporary] { ::DeleteFileW(temporary.c_str()); });
}

void FileReplacement::commit(std::string_view bytes) {
  if (replacement_) {
    replacement_->commit(bytes);
    return;
  }
  write_all(stream_.get(), bytes, target_);
  if (::_close(stream_.release()) != 0)
    throw system_error("close " + target_);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::_wopen(path.c_str(), _O_RDONLY | kOpenFlags));
  if (!fd)
    return std::nullopt;
  try {
    return read_to_end(fd.get(), path_text(path));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool path_exists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string atomic_write_prefix(std::string_view name) {
  return "." + std::string(name) + ".tmp-";
}

}  // namespace platform
