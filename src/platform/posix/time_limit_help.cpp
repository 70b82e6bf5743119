/*
 * Builds the phrase telling how a time limit ends a process group.
 */
#include "platform/time_limit_help.h"

namespace platform {

std::string time_limit_help(std::string_view kill_grace) {
  return "SIGTERM to its process group, SIGKILL " + std::string(kill_grace) + " later";
}

}  // namespace platform
