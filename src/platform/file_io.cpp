#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

void write_all(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw system_error("write " + what);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // A unique name beside the target keeps the rename on one file system.
  std::random_device entropy;
  const auto temp =
      path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                            "-" + std::to_string(entropy()));
  struct TempRemover {
    const std::filesystem::path& path;
    bool armed = true;
    ~TempRemover() {
      if (armed)
        ::unlink(path.c_str());
    }
  } remover{temp};

  UniqueFd fd = open_for_writing(temp, O_EXCL);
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
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (n == 0)
      return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace platform
