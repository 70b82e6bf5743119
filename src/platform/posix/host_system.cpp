#include "platform/host_system.h"

namespace platform {

// Wine runs Windows programs only.
std::optional<std::string> wine_version() {
  return std::nullopt;
}

}  // namespace platform
