#pragma once
// The throw-away directory a case lays its fixtures out in and points kiv at.

#include <filesystem>

#include "platform/temp_dir.h"

namespace suite {

/// Owns a new, empty, private directory "version_changelog-XXXXXX" in the
/// system's temporary directory (TMPDIR honoured); removes it with
/// everything inside when destroyed (links never followed; a directory that
/// cannot be removed is named on stderr). When the run diagnoses failures
/// and the case fails, the home is kept instead and its path goes to the
/// case's diagnosis.
class TestHome {
 public:
  /// Creates the directory. Throws std::system_error with the system's
  /// reason (naming an unusable temporary directory) on failure.
  TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;
  ~TestHome();

  /// The directory's absolute path; the same on every call.
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  platform::TempDir dir_;
  int exceptions_at_creation_;
};

}  // namespace suite
