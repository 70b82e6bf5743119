#include "runner/stop_notices.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace runner {
namespace {

// The running cases still clean up (children stopped, homes removed), and
// the user is told how to cut that short.
std::string stopping(std::string_view signal_name) {
  return fmt::format(
      "\n{}: stopping once the running cases have cleaned up; send it again to stop at once\n",
      signal_name);
}

// Nothing more is reported: the verdicts of the cases still running are lost.
std::string ended_at_once(std::string_view signal_name) {
  return fmt::format("\nerror: {} again: stopped at once; the report is incomplete\n", signal_name);
}

}  // namespace

platform::StopNotices stop_notices() {
  return {.stopping = stopping, .ended_at_once = ended_at_once};
}

}  // namespace runner
