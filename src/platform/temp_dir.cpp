#include "platform/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/fd_io.h"
#include "platform/system_error.h"

namespace platform {
namespace {

// The system's temporary directory; a bad TMPDIR is named in the error.
std::filesystem::path temp_directory() {
  std::error_code error;
  auto path = std::filesystem::temp_directory_path(error);
  if (error) {
    const char* tmpdir = ::getenv("TMPDIR");
    throw std::system_error(
        error, std::string("temporary directory ") + (tmpdir != nullptr ? tmpdir : "/tmp"));
  }
  return path;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp picks a unique name and creates the directory with mode 0700.
  std::string pattern = (temp_directory() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw system_error("mkdtemp " + pattern);
  // Canonical, so that every path derived from it compares equal to what
  // other programs see (TMPDIR may reach the directory through a link).
  std::error_code error;
  path_ = std::filesystem::canonical(pattern, error);
  if (error)
    path_ = std::filesystem::absolute(pattern);
  hard_stop_.emplace([this] {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  });
}

void TempDir::keep() {
  hard_stop_.reset();
  kept_ = true;
}

TempDir::~TempDir() {
  hard_stop_.reset();
  if (kept_)
    return;
  // remove_all removes links themselves, never what they point to.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if (error) {
    // Never left behind silently; unbuffered, so that it shows even when
    // the process ends soon after.
    try {
      write_all(STDERR_FILENO,
                "warning: cannot remove temporary directory " + path_.string() + ": " +
                    error.message() + "\n",
                "stderr");
    } catch (const std::system_error&) {
      // Nowhere left to say it.
    }
  }
}

}  // namespace platform
