#include "platform/process_id.h"

#include <unistd.h>

namespace platform {

unsigned current_process_id() {
  // getpid cannot fail, and a process id is never negative.
  return static_cast<unsigned>(::getpid());
}

}  // namespace platform
