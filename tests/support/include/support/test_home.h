#pragma once
// The throw-away directory a case lays its fixtures out in and points kiv at.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/temp_dir.h"
#include "runner/source_location.h"

namespace support {

/// Owns a new, empty, private directory "version_changelog-XXXXXX" in the
/// system's temporary directory (TMPDIR honoured); removes it with
/// everything inside when destroyed (links never followed, nothing entered
/// that was put at its path). A home that cannot be removed, wholly or in
/// part, fails the case: "test home PATH is left behind: REASON". When the
/// run diagnoses failures and the case fails, the home is kept instead and
/// its path goes to the case's diagnosis.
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

/// Why cases cannot work in homes in the temporary directory: the database
/// paths a case leads kiv to open there (a perch's spool.db, and temporaries
/// beside it) would be longer than SQLite accepts. Names the directory, the
/// lengths, the limit and the remedy. None when they fit, and when the
/// temporary directory is unusable (creating a home then says why).
std::optional<std::string> home_path_problem();

/// Why no test home can be made in the temporary directory (TMPDIR, else
/// /tmp): it is missing, not a directory, not writable, or has no room for a
/// home's files; found by making one, which is removed. Names the directory,
/// what is wrong and the remedy. None when a home can be made, and when
/// TMPDIR is set but empty (not yet dropped as the runner does at start).
std::optional<std::string> home_room_problem();

/// The most the suite reads of one file kiv left in a test home.
inline constexpr std::size_t kHomeFileLimit = std::size_t{16} << 20;

/// The content of the regular file `relative` in `home`, read without
/// blocking, without following a symbolic link and up to kHomeFileLimit;
/// none when it is absent or unreadable. Fails the case at `where` (a check
/// failure naming the file and what it is) when it is a FIFO, a device, a
/// link or larger than the limit: kiv left something the suite cannot judge.
std::optional<std::string> read_home_file(
    const std::filesystem::path& home, const std::filesystem::path& relative,
    runner::SourceLocation where = runner::SourceLocation::current());

/// Whether a regular file is at `relative` in `home`, looked at as
/// read_home_file does; false when absent or unreadable. Fails as it does.
bool home_file_exists(const std::filesystem::path& home, const std::filesystem::path& relative,
                      runner::SourceLocation where = runner::SourceLocation::current());

}  // namespace support
