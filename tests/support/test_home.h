#pragma once
// The throw-away directory a case lays its fixtures out in and points kiv at.

#include <filesystem>

namespace suite {

/// Owns a new, empty, private directory in the system's temporary directory
/// (TMPDIR honoured); removes it with everything inside when destroyed.
class TestHome {
 public:
  /// Creates the directory. Throws std::system_error or
  /// std::filesystem::filesystem_error with the system's reason on failure.
  TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;
  /// Removes the directory recursively; errors are ignored (it may stay).
  /// Symbolic links inside are removed, never followed.
  ~TestHome();

  /// The directory's absolute path; the same on every call.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace suite
