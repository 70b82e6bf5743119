#include <sys/prctl.h>

#include "platform/process_start.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

// The runner prepared this test program as it prepares every program it runs.
UNIT_TEST(the_prepared_process_adopts_the_orphans_of_its_descendants) {
  int subreaper = 0;
  CHECK_MSG(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0UL, 0UL, 0UL) == 0,
            "prctl PR_GET_CHILD_SUBREAPER");
  CHECK_EQ(subreaper, 1, "a child subreaper");
  CHECK_MSG(platform::start_state().orphans == platform::OrphanAdoption::adopted,
            "the start state says so");
}

}  // namespace
