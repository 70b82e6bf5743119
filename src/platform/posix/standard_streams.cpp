#include "platform/standard_streams.h"

#include <unistd.h>

#include <csignal>

#include "platform/system_error.h"

namespace platform {

// POSIX streams carry bytes as written already.
void prepare_standard_streams() {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
    throw system_error("signal SIGPIPE");
}

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace platform
