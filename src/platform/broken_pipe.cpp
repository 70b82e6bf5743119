/*
 * Sets SIGPIPE to ignored for the whole process, throwing if the system refuses.
 */
#include "platform/broken_pipe.h"

#include <csignal>

#include "platform/system_error.h"

namespace platform {

void ignore_broken_pipe() {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
    throw system_error("signal SIGPIPE");
}

}  // namespace platform
