#include "kiv/echo_commune.h"

#include <string>
#include <system_error>

#include "platform/file_io.h"

namespace kiv {

CommuneSignal spawn_echo_commune_if_live(const Perch& perch) {
  if (perch.mode != "live")
    return CommuneSignal::not_live;
  const auto companion = perch.directory.parent_path() / (perch.id + std::string(kCompanionSuffix));
  std::error_code error;
  if (std::filesystem::symlink_status(companion, error).type() !=
      std::filesystem::file_type::directory) {
    return CommuneSignal::no_companion;
  }
  platform::touch_regular_file(companion / kCompanionMarker);
  return CommuneSignal::signalled;
}

}  // namespace kiv
