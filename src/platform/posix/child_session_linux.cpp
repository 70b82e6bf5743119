#include "platform/posix/child_session.h"

namespace platform {

// A session of its own is also a group of its own, led by the child:
// setting a group as well would fail, as a session leader cannot change it.
ChildSession child_session() {
  return ChildSession::own;
}

short child_separation_flag() {
  return POSIX_SPAWN_SETSID;
}

}  // namespace platform
