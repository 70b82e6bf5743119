#include "support/env_guard.h"

#include "platform/environment.h"

namespace suite {
namespace {

constexpr const char* kHome = "QRX_HOME";
constexpr const char* kPluginRoot = "ZEDODE_PLUGIN_ROOT";
constexpr const char* kOverrideVersion = "QRX_OVERRIDE_PKG_VERSION";

// Puts `name` back as it was: its old value, or absent (never set empty).
void restore(const char* name, const std::optional<std::string>& saved) {
  if (saved) {
    platform::set_env(name, *saved);
  } else {
    platform::unset_env(name);
  }
}

// Restoring never throws out of a destructor: the names are valid and the
// values came from the environment, so setenv can only fail on memory.
void restore_quietly(const char* name, const std::optional<std::string>& saved) noexcept {
  try {
    restore(name, saved);
  } catch (...) {
  }
}

}  // namespace

EnvGuard::EnvGuard(const std::filesystem::path& home, const std::filesystem::path& plugin_root,
                   std::optional<std::string> version)
    : saved_home(platform::get_env(kHome)),
      saved_plugin_root(platform::get_env(kPluginRoot)),
      saved_override_version(platform::get_env(kOverrideVersion)) {
  try {
    platform::set_env(kHome, home.string());
    platform::set_env(kPluginRoot, plugin_root.string());
    if (version) {
      platform::set_env(kOverrideVersion, *version);
    } else {
      platform::unset_env(kOverrideVersion);
    }
  } catch (...) {
    // The destructor does not run for a half-built guard; undo here.
    restore_quietly(kHome, saved_home);
    restore_quietly(kPluginRoot, saved_plugin_root);
    restore_quietly(kOverrideVersion, saved_override_version);
    throw;
  }
}

EnvGuard::~EnvGuard() {
  restore_quietly(kHome, saved_home);
  restore_quietly(kPluginRoot, saved_plugin_root);
  restore_quietly(kOverrideVersion, saved_override_version);
}

}  // namespace suite
