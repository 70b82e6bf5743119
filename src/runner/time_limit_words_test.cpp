// The words for each stop a time limit makes, whatever system runs the test.

#include "runner/time_limit_words.h"

#include <string_view>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

using platform::TimeLimitStop;

UNIT_TEST(time_limit_words_say_each_stop_in_a_note_and_in_help) {
  struct Row {
    TimeLimitStop stop;
    std::string_view note;
    std::string_view help;  // with a kill grace shown as "2 s"
  };
  // The help text begins with the note in both rows, so a reworded note must be changed in two
  // columns here.
  constexpr Row kRows[] = {
      {TimeLimitStop::term_then_kill, "SIGTERM to its process group",
       "SIGTERM to its process group, SIGKILL 2 s later"},
      {TimeLimitStop::job_ended_at_once, "its job object ended",
       "its job object ended at once, with every process it started"},
  };
  for (const Row& row : kRows) {
    // The row's other text labels each check, so a failure tells which stop it was for.
    CHECK_EQ(runner::time_limit_stop_words(row.stop), row.note, "note, {}", row.help);
    CHECK_EQ(runner::time_limit_help_words(row.stop, "2 s"), row.help, "help, {}", row.note);
  }
}

// The grace arrives as ready text: "0.5 s" must come out as it went in, not rounded or converted.
UNIT_TEST(time_limit_help_words_show_the_kill_grace_as_given) {
  CHECK_EQ(runner::time_limit_help_words(TimeLimitStop::term_then_kill, "0.5 s"),
           "SIGTERM to its process group, SIGKILL 0.5 s later", "the grace given");
  // A grace is passed here too but must leave no trace in the text.
  CHECK_EQ(runner::time_limit_help_words(TimeLimitStop::job_ended_at_once, "0.5 s"),
           "its job object ended at once, with every process it started", "no grace waited");
}

}  // namespace
