#pragma once
// A throw-away directory for unit tests that write files, and the lock that
// keeps such tests from reading the environment while another test edits it.

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/temp_dir.h"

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
  ScratchDir() : dir_(make()) {}

  /// The directory's path.
  const std::filesystem::path& path() const { return dir_.path(); }
  /// The path of `name` inside the directory.
  std::filesystem::path operator/(std::string_view name) const { return dir_.path() / name; }

 private:
  // TMPDIR is read under the environment lock, as other tests may edit it.
  static platform::TempDir make() {
    std::lock_guard lock(environment_mutex());
    return platform::TempDir("vc-unit-");
  }
  platform::TempDir dir_;
};

}  // namespace platform::testing
