#include "platform/time_limit_help.h"

namespace platform {

// No gentle stop reaches a console program here: its job ends at once.
std::string time_limit_help(std::string_view /*kill_grace*/) {
  return "its job object ended at once, with every process it started";
}

}  // namespace platform
