#include "platform/interrupt.h"

#include <signal.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/subprocess.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

std::string stopping(std::string_view name) {
  return fmt::format(
      "\n{}: stopping once the running cases have cleaned up; send it again to stop at once\n",
      name);
}

std::string stopped_at_once(std::string_view name) {
  return fmt::format("\nerror: {} again: stopped at once; the report is incomplete\n", name);
}

UNIT_TEST(an_interruption_says_which_stop_it_was) {
  struct Row {
    int signal_number;
    int output_error;
    std::string_view text;
  };
  const std::vector<Row> rows{
      {SIGINT, 0, "interrupted by SIGINT"},
      {SIGTERM, 0, "interrupted by SIGTERM"},
      {platform::kOutputErrorSignal, EPIPE,
       "interrupted: writing to standard output failed (Broken pipe)"},
      {platform::kOutputErrorSignal, ENOSPC,
       "interrupted: writing to standard output failed (No space left on device)"},
  };
  for (const Row& row : rows) {
    const platform::Interrupted stop(row.signal_number, row.output_error);
    CHECK_EQ(std::string_view(stop.what()), row.text, "signal {}, error {}", row.signal_number,
             row.output_error);
    CHECK_EQ(stop.signal_number(), row.signal_number, "the signal kept");
  }
}

// The stop rule, as every system's watcher applies it, in a child that
// hands the stop state requests and broken outputs: the first stop is
// recorded and said; a stop signal recorded first keeps its place; any
// stop after it runs the hard-stop actions, newest first, and ends the
// process at once with 128 + signal.
UNIT_TEST(the_first_stop_is_recorded_and_a_second_ends_the_process_at_once) {
  const auto signal = [](int number) { return "signal:" + std::to_string(number); };
  const auto output = [](int error) { return "output:" + std::to_string(error); };
  const std::string hard_stops = "hard stop 2\nhard stop 1\n";
  struct Row {
    std::string_view what;
    std::vector<std::string> events;
    platform::ExitStatus status;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows{
      {"nothing", {}, platform::ExitStatus::exited(0), "none", ""},
      {"one SIGTERM",
       {signal(SIGTERM)},
       platform::ExitStatus::exited(0),
       "interrupted by SIGTERM",
       stopping("SIGTERM")},
      {"a broken output",
       {output(EPIPE)},
       platform::ExitStatus::exited(0),
       "interrupted: writing to standard output failed (Broken pipe)",
       ""},
      {"SIGINT, then a broken output",
       {signal(SIGINT), output(ENOSPC)},
       platform::ExitStatus::exited(0),
       "interrupted by SIGINT",
       stopping("SIGINT")},
      {"two broken outputs",
       {output(ENOSPC), output(EPIPE)},
       platform::ExitStatus::exited(0),
       "interrupted: writing to standard output failed (Broken pipe)",
       ""},
      {"SIGINT, then SIGTERM",
       {signal(SIGINT), signal(SIGTERM)},
       platform::ExitStatus::exited(128 + SIGTERM),
       "",
       stopping("SIGINT") + hard_stops + stopped_at_once("SIGTERM")},
      {"a broken output, then SIGINT",
       {output(EPIPE), signal(SIGINT)},
       platform::ExitStatus::exited(128 + SIGINT),
       "",
       hard_stops + stopped_at_once("SIGINT")},
  };
  for (const Row& row : rows) {
    std::vector<std::string> arguments{"stop-rule"};
    arguments.insert(arguments.end(), row.events.begin(), row.events.end());
    const auto result = platform::run_child({.program = CHILD_TOOL_BIN,
                                             .arguments = arguments,
                                             .environment = {},
                                             .input = std::nullopt});
    CHECK_EQ(result.status.describe(), row.status.describe(), "{}: status; stderr: {}", row.what,
             result.err);
    CHECK_EQ(result.out, row.out, "{}: the stop recorded", row.what);
    CHECK_EQ(result.err, row.err, "{}: stderr", row.what);
  }
}

// A child that watches for stop signals and sends them to itself: the first
// one it does not ignore is recorded and named; a second one ends it at
// once with 128 + that signal. The signals are sent in increasing order, so
// that the order they are taken in (lowest pending first where both wait)
// is the order they were sent in.
UNIT_TEST(the_interrupt_watcher_takes_stop_signals_and_leaves_ignored_ones_ignored) {
#ifdef _WIN32
  runner::skip("POSIX signals only: Windows sends console control events, not signals");
#else
  struct Row {
    std::string_view what;
    int ignored;
    std::vector<int> sent;
    platform::ExitStatus status;
    std::optional<std::string_view> out;  // none: the watcher may end it before it prints
    std::string err;
  };
  const std::vector<Row> rows{
      {"one SIGTERM",
       0,
       {SIGTERM},
       platform::ExitStatus::exited(0),
       "SIGTERM",
       stopping("SIGTERM")},
      {"an ignored SIGHUP, then SIGTERM",
       SIGHUP,
       {SIGHUP, SIGTERM},
       platform::ExitStatus::exited(0),
       "SIGTERM",
       stopping("SIGTERM")},
      {"SIGINT, then SIGTERM",
       0,
       {SIGINT, SIGTERM},
       platform::ExitStatus::exited(128 + SIGTERM),
       std::nullopt,
       stopping("SIGINT") + stopped_at_once("SIGTERM")},
  };
  for (const Row& row : rows) {
    std::vector<std::string> arguments{"watch-stops", std::to_string(row.ignored)};
    for (const int signal_number : row.sent) arguments.push_back(std::to_string(signal_number));
    const auto result = platform::run_child({.program = CHILD_TOOL_BIN,
                                             .arguments = arguments,
                                             .environment = {},
                                             .input = std::nullopt});
    CHECK_EQ(result.status.describe(), row.status.describe(), "{}: status; stderr: {}", row.what,
             result.err);
    if (row.out)
      CHECK_EQ(result.out, *row.out, "{}: the stop recorded", row.what);
    CHECK_EQ(result.err, row.err, "{}: stderr", row.what);
  }
#endif
}

// A sender that is gone before its signal is judged cannot be placed: the
// first such signal while a child's run is in flight is taken for the run's,
// and a second one for the same run for a stop from outside. The child tool
// sends each from a helper it reaps while its watch is being made, when no
// signal is judged, so that each sender is surely gone.
UNIT_TEST(a_signal_whose_sender_is_gone_is_taken_for_the_runs_once) {
#ifdef _WIN32
  runner::skip("POSIX signals only: Windows sends console control events, not signals");
#else
  const auto result = platform::run_child({.program = CHILD_TOOL_BIN,
                                           .arguments = {"gone-senders"},
                                           .environment = {},
                                           .input = std::nullopt});
  CHECK_EQ(result.status.describe(), platform::ExitStatus::exited(0).describe(), "status; {}",
           result.err);
  CHECK_EQ(result.out, "SIGUSR1 presumed\nnone\nstop: SIGUSR2\n",
           "the first taken for the run's, the second a stop");
  CHECK_EQ(result.err, stopping("SIGUSR2"), "stderr");
#endif
}

}  // namespace
