#pragma once
// A throw-away directory for unit tests that write files, and the lock that
// keeps such tests from reading the environment while another test edits it.

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/system_error.h"

namespace platform::testing {

/// Held by every unit test that changes this process's environment, and while
/// a scratch directory reads TMPDIR. Never fails.
inline std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

/// Owns a new private directory in the temporary directory; removes it with
/// everything inside when destroyed (errors ignored).
class ScratchDir {
 public:
  /// Creates the directory. Throws std::system_error ("mkdtemp PATTERN: ...").
  ScratchDir() {
    std::string pattern;
    {
      std::lock_guard lock(environment_mutex());
      pattern = (std::filesystem::temp_directory_path() / "vc-unit-XXXXXX").string();
    }
    if (::mkdtemp(pattern.data()) == nullptr)
      throw platform::system_error("mkdtemp " + pattern);
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  /// The directory's path.
  const std::filesystem::path& path() const { return path_; }
  /// The path of `name` inside the directory.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testing
