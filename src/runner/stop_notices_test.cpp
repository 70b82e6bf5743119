// What a run says of each stop request, for any signal's name.

#include "runner/stop_notices.h"

#include <string_view>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

// The texts are compared whole, so the line breaks at both ends count as much as the words.
UNIT_TEST(stop_notices_say_the_first_stop_and_the_second_with_the_signal) {
  struct Row {
    std::string_view name;
    std::string_view stopping;
    std::string_view ended_at_once;
  };
  // The second name is not a SIG word, which shows that a name goes into the text just as given.
  constexpr Row kRows[] = {
      {"SIGINT",
       "\nSIGINT: stopping once the running cases have cleaned up; send it again to stop at "
       "once\n",
       "\nerror: SIGINT again: stopped at once; the report is incomplete\n"},
      {"signal 40",
       "\nsignal 40: stopping once the running cases have cleaned up; send it again to stop at "
       "once\n",
       "\nerror: signal 40 again: stopped at once; the report is incomplete\n"},
  };
  // Calling through the struct also checks which function sits in which member: swapped ones would
  // fail both checks.
  const platform::StopNotices notices = runner::stop_notices();
  for (const Row& row : kRows) {
    CHECK_EQ(notices.stopping(row.name), row.stopping, "first stop, {}", row.name);
    CHECK_EQ(notices.ended_at_once(row.name), row.ended_at_once, "second stop, {}", row.name);
  }
}

}  // namespace
