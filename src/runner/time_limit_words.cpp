/*
 * Words a time limit's stop from the kind passed in; the help text is built around the shorter
 * note, so rewording the note changes both.
 */
#include "runner/time_limit_words.h"

#include <fmt/format.h>

namespace runner {

std::string_view time_limit_stop_words(platform::TimeLimitStop stop) {
  switch (stop) {
    case platform::TimeLimitStop::term_then_kill:
      return "SIGTERM to its process group";
    case platform::TimeLimitStop::job_ended_at_once:
      // Leaves for the return after the switch, which also answers for a value that matches no
      // case.
      break;
  }
  return "its job object ended";
}

std::string time_limit_help_words(platform::TimeLimitStop stop, std::string_view kill_grace) {
  switch (stop) {
    case platform::TimeLimitStop::term_then_kill:
      return fmt::format("{}, SIGKILL {} later", time_limit_stop_words(stop), kill_grace);
    case platform::TimeLimitStop::job_ended_at_once:
      break;
  }
  return fmt::format("{} at once, with every process it started", time_limit_stop_words(stop));
}

}  // namespace runner
