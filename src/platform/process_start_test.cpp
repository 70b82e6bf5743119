#include "platform/process_start.h"

#include <signal.h>
#include <sys/prctl.h>

#include <string_view>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

// The runner prepared this test program as it prepares every program it runs.

UNIT_TEST(the_prepared_process_ignores_sigpipe_and_waits_for_its_children) {
  struct Row {
    int signal_number;
    void (*expected)(int);
    std::string_view disposition;
  };
  const std::vector<Row> rows{
      {SIGPIPE, SIG_IGN, "ignored"},
      {SIGCHLD, SIG_DFL, "the default"},
  };
  for (const Row& row : rows) {
    struct sigaction current {};
    CHECK_MSG(::sigaction(row.signal_number, nullptr, &current) == 0, "sigaction");
    CHECK_MSG(current.sa_handler == row.expected, "signal {} must be {}", row.signal_number,
              row.disposition);
  }
}

UNIT_TEST(the_prepared_process_adopts_the_orphans_of_its_descendants) {
  int subreaper = 0;
  CHECK_MSG(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0UL, 0UL, 0UL) == 0,
            "prctl PR_GET_CHILD_SUBREAPER");
  CHECK_EQ(subreaper, 1, "a child subreaper");
  CHECK_MSG(platform::start_state().orphans == platform::OrphanAdoption::adopted,
            "the start state says so");
}

}  // namespace
