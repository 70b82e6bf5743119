/*
 * Installs the three variables by building one scoped guard for each, in declaration order, with
 * both paths passed as text.
 */
#include "support/env_guard.h"

namespace support {

EnvGuard::EnvGuard(const std::filesystem::path& home, const std::filesystem::path& plugin_root,
                   const std::optional<std::string>& version)
    : saved_home("QRX_HOME", home.string()),
      saved_plugin_root("ZEDODE_PLUGIN_ROOT", plugin_root.string()),
      saved_override_version("QRX_OVERRIDE_PKG_VERSION", version) {}

}  // namespace support
