#pragma once
// Where kiv finds its files and which version it runs as, resolved once from
// the environment so the commands themselves never read it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/file_lock.h"

namespace kiv {

/// Looks up one environment variable; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

/// Whether the echo-commune guard variable is set for this run.
enum class EchoCommuneGuard { clear, set };

/// How long a command waits for other processes. A Stop hook holds up its
/// host, so a hook-idle run ends within 10 s in all: every wait, the one for
/// its payload included, draws on one budget that leaves a second to spare.
struct WaitLimits {
  std::chrono::milliseconds hook_lock{2000};     ///< hook-idle's wait for the sentinel lock
  std::chrono::milliseconds hook_run{9000};      ///< the budget of all waits of a hook-idle run
  std::chrono::milliseconds remind_lock{10000};  ///< version-remind's wait for the sentinel lock
};

/// Everything a kiv command needs to know about its surroundings.
struct KivContext {
  std::filesystem::path home;                        ///< QRX_HOME, else $HOME/.qrx
  std::optional<std::filesystem::path> plugin_root;  ///< ZEDODE_PLUGIN_ROOT when set
  std::string installed_version;  ///< QRX_OVERRIDE_PKG_VERSION, else the build's version
  EchoCommuneGuard echo_commune = EchoCommuneGuard::clear;  ///< KIV_ECHO_COMMUNE set
  WaitLimits limits = {};                                   ///< fixed; tests shorten them
};

/// Resolves the context through `lookup`, with `build_version` as the
/// installed version unless overridden. None when neither QRX_HOME nor HOME
/// is set to a non-empty value. Throws std::system_error for a path that is
/// not valid UTF-8 on Windows.
std::optional<KivContext> resolve_context(const EnvironmentLookup& lookup,
                                          std::string_view build_version);

/// The process environment as an EnvironmentLookup, as UTF-8 on Windows.
/// Never fails on POSIX; on Windows throws std::system_error naming
/// GetEnvironmentVariableW, or a value that is not valid UTF-16.
std::optional<std::string> process_environment(const char* name);

/// The sentinel file of `context`.
std::filesystem::path sentinel_path(const KivContext& context);

/// The lock file that serialises sentinel updates in `context`'s home.
std::filesystem::path sentinel_lock_path(const KivContext& context);

/// Creates `context`'s home when missing and takes the sentinel lock,
/// waiting at most `patience` for another holder; none when it is still
/// held then. Throws std::system_error naming "mkdir", "open" or "flock"
/// and the path, or platform::NotRegularFile.
std::optional<FileLock> lock_sentinel(const KivContext& context,
                                      std::chrono::milliseconds patience);

/// The directory of perches of `context`.
std::filesystem::path kivery_path(const KivContext& context);

/// The changelog of the installed plugin; none without a plugin root.
std::optional<std::filesystem::path> changelog_path(const KivContext& context);

}  // namespace kiv
