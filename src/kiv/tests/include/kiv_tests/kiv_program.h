#pragma once
// Test-only helpers: the built kiv program run as a child, directly or under
// a tool that makes a fault (strace, setpriv), always with a time limit.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/subprocess.h"
#include "platform/temp_dir.h"

namespace kiv::testing {

/// The payload the suite gives kiv hook-idle: session "test-session".
inline constexpr std::string_view kSessionPayload = R"({"session_id":"test-session"})";

/// One run of the kiv program built with these tests.
struct KivRun {
  std::vector<std::string> arguments;  ///< kiv's own arguments
  std::filesystem::path home;          ///< QRX_HOME and ZEDODE_PLUGIN_ROOT
  std::string input;                   ///< standard input
  std::vector<std::string> wrapper;    ///< a command that runs kiv, as in `strace -f ... kiv`
};

/// Runs `run` with a time limit of 20 s, as the installed version 1.10.10
/// and otherwise this process's environment. Fails the case when the run
/// had to be stopped (a hang) or could not be started.
platform::ChildResult run_kiv(const KivRun& run);

/// strace's path. When it is missing, the case is skipped with the reason
/// (runner::skip); under CI, where the setup script installs it, the
/// case fails instead.
std::filesystem::path require_strace();

/// The command that runs a program as the unprivileged user "nobody", for
/// faults of permissions that root would pass through; empty when this
/// process is not root (it is unprivileged itself). When that user cannot
/// run kiv here (no setpriv, a private build directory), the case is
/// skipped with the reason, under CI too.
std::vector<std::string> unprivileged_wrapper();

/// A new scratch directory "kiv-test-XXXXXX" (removed when its owner ends)
/// where the user of unprivileged_wrapper() can run kiv: in the temporary
/// directory, or, where that is private to root, in the build directory kiv
/// is in; in the temporary directory when this process is not root or that
/// user can run kiv nowhere (unprivileged_wrapper() then skips). Throws
/// std::system_error ("mkdtemp ...", or naming an unusable directory).
platform::TempDir unprivileged_scratch_dir();

/// Hands `path` (and, recursively, what is inside) to the user that
/// unprivileged_wrapper() runs as; nothing when this process is not root.
/// Throws std::system_error naming "chown" or "chmod".
void give_to_unprivileged(const std::filesystem::path& path);

/// An ext4 file system that keeps whole-second times (128-byte inodes),
/// loop-mounted in a scratch directory for the life of this object; new
/// files there reuse the inodes of removed ones at once.
class CoarseTimestampMount {
 public:
  /// Makes and mounts it. When this process is not root, or mkfs.ext4 or
  /// mount are missing or fail (a sandbox without loop devices), the case is
  /// skipped with the reason (runner::skip).
  CoarseTimestampMount();
  /// Unmounts it; a failure is printed on stderr (the scratch directory's
  /// removal then names what stays).
  ~CoarseTimestampMount();
  CoarseTimestampMount(const CoarseTimestampMount&) = delete;
  CoarseTimestampMount& operator=(const CoarseTimestampMount&) = delete;

  /// The root of the mounted file system.
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  platform::TempDir scratch_;
  std::filesystem::path mount_point_;
};

/// The names in `directory` that start with '.' and hold ".tmp-" or ".new-":
/// temporaries of kiv runs. Never fails (an unlistable directory has none).
std::vector<std::string> temporaries_in(const std::filesystem::path& directory);

}  // namespace kiv::testing
