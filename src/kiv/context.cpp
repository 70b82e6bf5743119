/*
 * Turns environment variables into a KivContext and derives kiv's file locations from it.
 * resolve_context reads the environment through the lookup it is given, so a caller can pass
 * process_environment or a substitute. The path functions only join names onto the resolved home
 * or plugin root, while lock_sentinel also touches the disk.
 */
#include "kiv/context.h"

#include <system_error>

#include "kiv/perch.h"
#include "kiv/sentinel.h"
#include "platform/environment.h"
#include "platform/executable.h"

namespace kiv {
namespace {

// Makes an empty variable count as unset, so QRX_HOME="" falls through to HOME instead of yielding
// an empty home path.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty())
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<KivContext> resolve_context(const EnvironmentLookup& lookup,
                                          std::string_view build_version) {
  KivContext context;
  if (const auto home = non_empty(lookup("QRX_HOME"))) {
    context.home = platform::path_from_text(*home);
  } else if (const auto user_home = non_empty(lookup("HOME"))) {
    // Only HOME gets the subdirectory: HOME=/home/u gives /home/u/.qrx, while a QRX_HOME value is
    // used exactly as given.
    context.home = platform::path_from_text(*user_home) / ".qrx";
  } else {
    return std::nullopt;
  }
  if (const auto root = non_empty(lookup("ZEDODE_PLUGIN_ROOT")))
    context.plugin_root = platform::path_from_text(*root);
  context.installed_version =
      non_empty(lookup("QRX_OVERRIDE_PKG_VERSION")).value_or(std::string(build_version));
  // Presence alone counts here, without non_empty: a variable set to an empty value still sets the
  // guard.
  if (lookup("KIV_ECHO_COMMUNE"))
    context.echo_commune = EchoCommuneGuard::set;
  return context;
}

std::optional<std::string> process_environment(const char* name) {
  // Through the platform: on Windows as UTF-8, never the ANSI code page.
  return platform::get_env(name);
}

std::filesystem::path sentinel_path(const KivContext& context) {
  return context.home / kSentinelFileName;
}

std::filesystem::path sentinel_lock_path(const KivContext& context) {
  return context.home / ".last-seen-version.lock";
}

std::optional<FileLock> lock_sentinel(const KivContext& context,
                                      std::chrono::milliseconds patience) {
  std::error_code error;
  // Must come before acquire, which creates the lock file but not its parent directory. A home
  // that already exists is no error.
  std::filesystem::create_directories(context.home, error);
  if (error)
    throw std::system_error(error, "mkdir " + platform::path_text(context.home));
  return FileLock::acquire(sentinel_lock_path(context), patience);
}

std::filesystem::path kivery_path(const KivContext& context) {
  return context.home / kKiveryDirName;
}

std::optional<std::filesystem::path> changelog_path(const KivContext& context) {
  if (!context.plugin_root)
    return std::nullopt;
  return *context.plugin_root / "CHANGELOG.md";
}

}  // namespace kiv
