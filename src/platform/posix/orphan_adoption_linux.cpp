#include <sys/prctl.h>

#include "platform/posix/orphan_adoption.h"

namespace platform {

// A child subreaper receives the orphans of its descendants instead of
// init, even those that called setsid(). Refused only by old kernels.
OrphanAdoption adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0)
    return OrphanAdoption::not_available;
  return OrphanAdoption::adopted;
}

}  // namespace platform
