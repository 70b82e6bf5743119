#include "platform/interrupt.h"

#include <signal.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

UNIT_TEST(an_interruption_says_which_stop_it_was) {
  struct Row {
    int signal_number;
    int output_error;
    std::string_view text;
  };
  const std::vector<Row> rows{
      {SIGINT, 0, "interrupted by SIGINT"},
      {SIGTERM, 0, "interrupted by SIGTERM"},
      {SIGPIPE, EPIPE, "interrupted: writing to standard output failed (Broken pipe)"},
      {SIGPIPE, ENOSPC, "interrupted: writing to standard output failed (No space left on device)"},
  };
  for (const Row& row : rows) {
    const platform::Interrupted stop(row.signal_number, row.output_error);
    CHECK_EQ(std::string_view(stop.what()), row.text, "signal {}, error {}", row.signal_number,
             row.output_error);
    CHECK_EQ(stop.signal_number(), row.signal_number, "the signal kept");
  }
}

}  // namespace
