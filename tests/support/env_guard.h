#pragma once
// Points this process's environment at one case's test home, and puts the
// previous values back when the case ends.

#include <filesystem>
#include <optional>
#include <string>

namespace suite {

/// Saves QRX_HOME, ZEDODE_PLUGIN_ROOT and QRX_OVERRIDE_PKG_VERSION, then sets
/// them for the case; restores each (or removes it, if it was absent) on
/// destruction. Only construct it while holding env_lock.
class EnvGuard {
 public:
  /// Reads all three variables first, then sets QRX_HOME to `home`,
  /// ZEDODE_PLUGIN_ROOT to `plugin_root`, and QRX_OVERRIDE_PKG_VERSION to
  /// `version` or removes it when none. Throws std::system_error naming the
  /// variable if one cannot be changed (nothing is left half set).
  EnvGuard(const std::filesystem::path& home, const std::filesystem::path& plugin_root,
           std::optional<std::string> version);
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  /// Restores QRX_HOME, ZEDODE_PLUGIN_ROOT, QRX_OVERRIDE_PKG_VERSION in that order.
  ~EnvGuard();

 private:
  std::optional<std::string> saved_home;
  std::optional<std::string> saved_plugin_root;
  std::optional<std::string> saved_override_version;
};

}  // namespace suite
