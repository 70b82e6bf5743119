#include "platform/posix/orphan_adoption.h"

namespace platform {

// POSIX has no way to claim orphans: they go to init (or the system's own
// reaper). A process kiv starts that leaves kiv's process group can then
// neither be found nor stopped, and the run says so where it reports them.
OrphanAdoption adopt_orphans() {
  return OrphanAdoption::not_available;
}

}  // namespace platform
