// A child process with known behaviour for the platform layer's tests. The
// first argument picks what it does; these modes hold on every system (each
// system's file adds its own):
//
//   exit N          exits with code N
//   flood MIB       writes MIB MiB to stdout and to stderr, interleaved, and
//                   only then reads its input; prints "read N" at the end
//   ignore-input    prints "done" and exits 0 without reading its input
//   echo-input      copies its input to stdout
//   sleep MS        sleeps MS milliseconds, then exits 0
//   stop-rule EVENT...
//                   registers two hard-stop actions ("hard stop 1", then
//                   "hard stop 2", each said on stderr when run), then hands
//                   the stop state each EVENT in order: "signal:N" a stop
//                   request for signal N as this system's watcher passes it
//                   on (said in the runner's words), "output:E" standard
//                   output failing with error E; prints the interruption it
//                   ends with, or "none"

#include "child_tool.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/detail/interrupt_backend.h"
#include "platform/fd_io.h"
#include "platform/interrupt.h"
#include "runner/stop_notices.h"

namespace child_tool {
namespace {

constexpr int kStdout = 1;
constexpr int kStderr = 2;

int flood(const Arguments& arguments) {
  const std::string out_chunk(1 << 16, 'o');
  const std::string err_chunk(1 << 16, 'e');
  const long chunks = number_argument(arguments, 2) * 16;
  for (long i = 0; i < chunks; ++i) {
    if (!write_out(kStdout, out_chunk) || !write_out(kStderr, err_chunk))
      return 4;
  }
  const std::string input = read_input();
  return write_out(kStdout, "read " + std::to_string(input.size()) + "\n") ? 0 : 4;
}

// One stop event of the stop-rule mode, as "signal:N" or "output:E".
void hand_over(std::string_view event) {
  const auto colon = event.find(':');
  const int number = std::atoi(std::string(event.substr(colon + 1)).c_str());
  if (event.substr(0, colon) == "output")
    platform::stop_for_output_error(number);
  else
    platform::detail::record_stop(number);
}

int stop_rule(const Arguments& arguments) {
  platform::detail::use_stop_notices(runner::stop_notices());
  const platform::OnHardStop first([] { write_out(kStderr, "hard stop 1\n"); });
  const platform::OnHardStop second([] { write_out(kStderr, "hard stop 2\n"); });
  for (std::size_t i = 2; i < arguments.size(); ++i) hand_over(arguments[i]);
  const std::string stop = platform::interrupt_signal() != 0
                               ? platform::current_interruption().what()
                               : std::string("none");
  return write_out(kStdout, stop) ? 0 : 4;
}

const Mode kSharedModes[] = {
    {"exit", [](const Arguments& arguments) { return int(number_argument(arguments, 2)); }},
    {"flood", flood},
    {"ignore-input", [](const Arguments&) { return write_out(kStdout, "done\n") ? 0 : 4; }},
    {"echo-input", [](const Arguments&) { return write_out(kStdout, read_input()) ? 0 : 4; }},
    {"sleep",
     [](const Arguments& arguments) {
       sleep_ms(number_argument(arguments, 2));
       return 0;
     }},
    {"stop-rule", stop_rule},
};

}  // namespace

int run_mode(const Arguments& arguments, const std::vector<Mode>& system_modes) {
  if (arguments.size() < 2) {
    std::fputs("usage: child_tool MODE [ARG...]\n", stderr);
    return 2;
  }
  for (const Mode& mode : kSharedModes) {
    if (mode.name == arguments[1])
      return mode.run(arguments);
  }
  for (const Mode& mode : system_modes) {
    if (mode.name == arguments[1])
      return mode.run(arguments);
  }
  std::fprintf(stderr, "child_tool: unknown mode %s\n", arguments[1].c_str());
  return 2;
}

long number_argument(const Arguments& arguments, std::size_t index) {
  return index < arguments.size() ? std::strtol(arguments[index].c_str(), nullptr, 10) : 0;
}

bool write_out(int fd, std::string_view bytes) {
  try {
    platform::write_all(fd, bytes, "output");
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string read_input() {
  try {
    return platform::read_to_end(0, "stdin");
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "child_tool: %s\n", error.what());
    std::exit(3);
  }
}

}  // namespace child_tool
