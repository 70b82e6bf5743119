#include "kiv/echo_commune.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "kiv/home_file.h"
#include "platform/executable.h"

namespace kiv {

CommuneSignal spawn_echo_commune_if_live(const Perch& perch) {
  if (perch.mode != "live")
    return CommuneSignal::not_live;
  const auto companion = perch.directory.parent_path() / (perch.id + std::string(kCompanionSuffix));
  std::error_code error;
  const auto kind = std::filesystem::symlink_status(companion, error).type();
  // A companion reached through a link would have kiv write outside its
  // home; the user must hear why the nudge never comes.
  if (kind == std::filesystem::file_type::symlink) {
    throw std::runtime_error("companion directory " + platform::path_text(companion) +
                             " is a symbolic link, not followed; no nudge");
  }
  if (kind != std::filesystem::file_type::directory)
    return CommuneSignal::no_companion;
  touch_own_file(companion / kCompanionMarker);
  return CommuneSignal::signalled;
}

}  // namespace kiv
