#pragma once
// A private directory for one suite run: its TMPDIR, working directory,
// plan and log live here and go away with it.

#include <filesystem>

#include "platform/temp_dir.h"

namespace verdicts {

/// Owns a new, empty directory "verdicts-XXXXXX" in the system's temporary
/// directory; removes it with everything inside when destroyed.
class ScratchDir {
 public:
  /// Creates the directory. Throws std::system_error ("mkdtemp PATH: ...")
  /// or std::filesystem::filesystem_error on failure.
  ScratchDir();

  /// The directory's absolute, canonical path.
  const std::filesystem::path& path() const { return path_; }

 private:
  platform::TempDir dir_;  // removes the directory recursively, errors ignored
  std::filesystem::path path_;
};

}  // namespace verdicts
