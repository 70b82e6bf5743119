#pragma once
// Points this process's environment at one case's test home, and puts the
// previous values back when the case ends; env_lock keeps the cases' guards
// apart.

#include <filesystem>
#include <optional>
#include <string>

#include "testkit/environment_lock.h"
#include "testkit/scoped_variable.h"

namespace support {

/// The suite's env_lock, which every case frame takes first and releases
/// last: this process's testkit::environment_lock, the one its unit tests
/// hold too.
inline testkit::PoisonableLock& env_lock = testkit::environment_lock;

/// Saves QRX_HOME, ZEDODE_PLUGIN_ROOT and QRX_OVERRIDE_PKG_VERSION, then sets
/// them for the case; restores each (or removes it, if it was absent) on
/// destruction. Only construct it while holding env_lock.
class EnvGuard {
 public:
  /// Sets QRX_HOME to `home`, ZEDODE_PLUGIN_ROOT to `plugin_root`, and
  /// QRX_OVERRIDE_PKG_VERSION to `version` or removes it when none, each
  /// saved just before it changes. Throws std::system_error naming the
  /// variable if one cannot be changed; those already changed are put back
  /// (nothing is left half set).
  EnvGuard(const std::filesystem::path& home, const std::filesystem::path& plugin_root,
           const std::optional<std::string>& version);
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // Each restores its variable when it ends; members end in reverse order,
  // so a guard that fails halfway rolls back what it had set by itself.
  testkit::ScopedVariable saved_home;
  testkit::ScopedVariable saved_plugin_root;
  testkit::ScopedVariable saved_override_version;
};

}  // namespace support
