#include "platform/process_start.h"

#include <signal.h>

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

}  // namespace
