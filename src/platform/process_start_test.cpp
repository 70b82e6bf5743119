#include "platform/process_start.h"

#include <signal.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <string_view>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

// The runner prepared this test program as it prepares every program it runs.

UNIT_TEST(the_prepared_process_ignores_sigpipe_and_waits_for_its_children) {
#ifdef _WIN32
  runner::skip("POSIX only: Windows has neither SIGPIPE nor SIGCHLD");
#else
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
#endif
}

// Reports and children's output pass through unchanged: no CR added before
// LF, no Ctrl-Z taken for the end.
UNIT_TEST(the_prepared_process_writes_its_standard_streams_byte_for_byte) {
#ifndef _WIN32
  runner::skip("Windows only: POSIX streams never translate line ends");
#else
  for (const int fd : {0, 1, 2})
    CHECK_EQ(::_setmode(fd, _O_BINARY), _O_BINARY, "descriptor {} was in binary mode", fd);
#endif
}

}  // namespace
