#include "platform/posix/child_session.h"

namespace platform {

// Older POSIX has no way to start a session through posix_spawn: the child
// shares this process's session (and terminal) in a group of its own.
ChildSession child_session() {
  return ChildSession::shared;
}

short child_separation_flag() {
  return POSIX_SPAWN_SETPGROUP;
}

}  // namespace platform
