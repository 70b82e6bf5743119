#include "platform/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

using platform::ChildSpec;
using platform::ExitStatus;
using platform::run_child;

constexpr const char* kChildTool = CHILD_TOOL_BIN;

// The helper child with `arguments` (its mode first); no environment, no input.
ChildSpec child(std::vector<std::string> arguments) {
  return ChildSpec{kChildTool, std::move(arguments), {}, std::nullopt};
}

UNIT_TEST(exit_status_describes_codes_and_signals) {
  struct Row {
    ExitStatus status;
    std::string_view description;
    std::optional<int> code;
    std::optional<int> signal;
    bool success;
  };
  const std::vector<Row> rows = {
      {ExitStatus::exited(0), "exit status: 0", 0, std::nullopt, true},
      {ExitStatus::exited(1), "exit status: 1", 1, std::nullopt, false},
      {ExitStatus::exited(255), "exit status: 255", 255, std::nullopt, false},
      {ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)", std::nullopt, SIGKILL, false},
      {ExitStatus::signaled(SIGTERM), "signal: 15 (SIGTERM)", std::nullopt, SIGTERM, false},
      {ExitStatus::signaled(SIGSEGV), "signal: 11 (SIGSEGV)", std::nullopt, SIGSEGV, false},
  };
  for (const auto& row : rows) {
    CHECK_EQ(row.status.describe(), row.description, "description");
    CHECK_EQ(row.status.code(), row.code, "code of {}", row.description);
    CHECK_EQ(row.status.signal(), row.signal, "signal of {}", row.description);
    CHECK_EQ(row.status.success(), row.success, "success of {}", row.description);
  }
  CHECK_MSG(ExitStatus::signaled(SIGKILL) != ExitStatus::exited(-1),
            "a signal is not the exit code -1");
}

UNIT_TEST(run_child_reports_each_exit_code) {
  for (const int code : {0, 1, 2, 42, 255}) {
    const auto result = run_child(child({"exit", std::to_string(code)}));
    CHECK_EQ(result.status.describe(), ExitStatus::exited(code).describe(),
             "status of a child exiting {}", code);
  }
}

UNIT_TEST(run_child_reports_a_child_killed_by_a_signal) {
  for (const int signal : {SIGKILL, SIGTERM, SIGABRT}) {
    const auto result = run_child(child({"signal", std::to_string(signal)}));
    CHECK_EQ(result.status.signal(), std::optional<int>(signal), "terminating signal: {}",
             result.status.describe());
    CHECK_MSG(!result.status.code(), "a killed child has no exit code: {}",
              result.status.describe());
    CHECK_MSG(!result.status.success(), "a killed child did not succeed");
    CHECK_EQ(result.status.describe(),
             fmt::format("signal: {} (SIG{})", signal, sigabbrev_np(signal)), "description");
  }
}

UNIT_TEST(run_child_survives_a_child_that_never_reads_a_large_payload) {
  // Far more than a pipe holds: the writer must meet a closed pipe, and this
  // process (whose SIGPIPE disposition is the default) must not die of it.
  ChildSpec launch = child({"ignore-input"});
  launch.input = std::string(4 << 20, 'x');
  for (int run = 0; run < 3; ++run) {
    const auto result = run_child(launch);
    CHECK_EQ(result.status.describe(), ExitStatus::exited(0).describe(), "status of run {}", run);
    CHECK_EQ(result.out, "done\n", "stdout of run {}", run);
  }
}

UNIT_TEST(run_child_drains_megabytes_on_both_streams_before_the_child_reads) {
  // The child fills both pipes before it reads, while its input is still
  // being written: only concurrent reading and writing lets it finish.
  constexpr int kMebibytes = 4;
  constexpr std::size_t kStreamBytes = std::size_t{kMebibytes} << 20;
  ChildSpec launch = child({"flood", std::to_string(kMebibytes)});
  launch.input = std::string(2 << 20, 'i');
  const auto result = run_child(launch);
  CHECK_EQ(result.status.describe(), ExitStatus::exited(0).describe(),
           "status of the flooding child");
  const std::string trailer = fmt::format("read {}\n", launch.input->size());
  CHECK_EQ(result.out.size(), kStreamBytes + trailer.size(), "stdout size");
  CHECK_EQ(result.err.size(), kStreamBytes, "stderr size");
  CHECK_MSG(result.out.ends_with(trailer), "stdout ends with the child's count of its input");
  CHECK_MSG(std::all_of(result.out.begin(), result.out.end() - static_cast<long>(trailer.size()),
                        [](char c) { return c == 'o'; }),
            "stdout holds only the child's stdout bytes");
  CHECK_MSG(std::all_of(result.err.begin(), result.err.end(), [](char c) { return c == 'e'; }),
            "stderr holds only the child's stderr bytes");
}

UNIT_TEST(run_child_passes_the_payload_byte_for_byte) {
  ChildSpec launch = child({"echo-input"});
  std::string payload("\0\xFF\r\n{\"session_id\":\"s\"}", 23);
  for (int i = 0; i < 256; ++i) payload += static_cast<char>(i);
  launch.input = payload;
  const auto result = run_child(launch);
  CHECK_EQ(result.status.describe(), ExitStatus::exited(0).describe(), "status");
  CHECK_EQ(result.out, payload, "echoed payload");
}

UNIT_TEST(run_child_without_payload_gives_an_empty_closed_input) {
  const auto result = run_child(child({"echo-input"}));
  CHECK_EQ(result.status.describe(), ExitStatus::exited(0).describe(), "status");
  CHECK_EQ(result.out, "", "a child reading its input sees the end at once");

  ChildSpec empty = child({"echo-input"});
  empty.input = "";
  CHECK_EQ(run_child(empty).out, "", "an empty payload");
}

UNIT_TEST(run_child_passes_arguments_and_exactly_the_given_environment) {
  ChildSpec launch = child({"args", "", "two words", "quote\"d", "\xC3\xA9"});
  const auto args = run_child(launch);
  CHECK_EQ(args.out, std::string(kChildTool) + "\n\ntwo words\nquote\"d\n\xC3\xA9\n",
           "argv[0] is the program; arguments arrive unchanged");

  ChildSpec env = child({"env"});
  env.environment = {"ONE=1", "EMPTY=", "WITH_EQUALS=a=b"};
  CHECK_EQ(run_child(env).out, "ONE=1\nEMPTY=\nWITH_EQUALS=a=b\n",
           "the child's whole environment is the given list");
}

UNIT_TEST(run_child_keeps_the_working_directory) {
  const auto result = run_child(child({"cwd"}));
  CHECK_EQ(result.out, std::filesystem::current_path().string(), "the child's working directory");
}

UNIT_TEST(run_child_gives_the_child_only_its_three_standard_descriptors) {
  // A descriptor this process leaves inheritable must still not reach the child.
  platform::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  CHECK_MSG(inheritable.get() >= 0, "open /dev/null: {}", std::strerror(errno));
  const auto result = run_child(child({"fds"}));
  CHECK_EQ(result.status.describe(), ExitStatus::exited(0).describe(), "status; stderr: {}",
           result.err);
  CHECK_EQ(result.out, "0 1 2", "descriptors open in the child");
}

// True once `pid` has ended (gone, or a zombie nobody here reaps), waiting
// up to 30 s: SIGKILL is sent, not awaited, and a loaded machine may take a
// while to carry it out. A process that ends returns at once.
bool process_gone(pid_t pid) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    const auto stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (!stat || close == std::string::npos || stat->compare(close, 3, ") Z") == 0)
      return true;
    ::usleep(10000);
  }
  return false;
}

pid_t pid_after(std::string_view prefix, std::string_view out) {
  CHECK_MSG(out.starts_with(prefix), "the child names its process: {}", out);
  return static_cast<pid_t>(std::stol(std::string(out.substr(prefix.size()))));
}

UNIT_TEST(run_child_stops_a_child_at_its_time_limit) {
  using std::chrono::milliseconds;
  // A child that is still sleeping at its limit gets SIGTERM.
  ChildSpec sleeper = child({"sleep", "20000"});
  sleeper.limits = {milliseconds(100), milliseconds(100), milliseconds(100)};
  const auto stopped = run_child(sleeper);
  CHECK_EQ(stopped.status.describe(), ExitStatus::signaled(SIGTERM).describe(), "status of sleep");
  CHECK_MSG(stopped.stopped == platform::ChildStop::time_limit, "sleep was stopped");

  // One that ignores SIGTERM gets SIGKILL after the grace. The limit counts
  // from the spawn, but the child can ignore SIGTERM only once its main runs
  // (after a sanitizer runtime has started, on a loaded machine 100 ms and
  // more): a run whose child never said "ready" shows nothing about the
  // grace, and runs again with twice the limit.
  milliseconds limit(100);
  for (; limit <= milliseconds(12800); limit *= 2) {
    ChildSpec stubborn = child({"stubborn", "20000"});
    stubborn.limits = {limit, milliseconds(100), milliseconds(100)};
    const auto result = run_child(stubborn);
    CHECK_MSG(result.stopped == platform::ChildStop::time_limit, "stubborn was stopped");
    if (result.out != "ready\n")
      continue;
    CHECK_EQ(result.status.describe(), ExitStatus::signaled(SIGKILL).describe(),
             "status of stubborn");
    break;
  }
  CHECK_MSG(limit <= milliseconds(12800), "the stubborn child never got to ignore SIGTERM");

  ChildSpec quick = child({"sleep", "10"});
  quick.limits.time_limit = milliseconds(20000);
  const auto result = run_child(quick);
  CHECK_EQ(result.status.describe(), ExitStatus::exited(0).describe(), "a child within its limit");
  CHECK_MSG(result.stopped == platform::ChildStop::none, "a child within its limit is not stopped");
}

UNIT_TEST(run_child_stops_reading_output_held_by_what_the_child_left) {
  ChildSpec launch = child({"leave-holder"});
  launch.limits.output_grace = std::chrono::milliseconds(50);
  const auto result = run_child(launch);
  CHECK_EQ(result.status.describe(), ExitStatus::exited(0).describe(), "status");
  CHECK_MSG(result.output_held_open, "the held output is reported");
  const pid_t holder = pid_after("holder ", result.out);
  CHECK_MSG(process_gone(holder), "the holder {} was killed with the child's group", holder);

  const auto quiet = run_child(child({"leave-quiet"}));
  CHECK_MSG(!quiet.output_held_open, "output that closed is not reported as held");
  const pid_t sleeper = pid_after("quiet ", quiet.out);
  CHECK_MSG(process_gone(sleeper), "the quiet process {} was killed with the child's group",
            sleeper);
}

UNIT_TEST(run_child_names_posix_spawn_when_the_program_cannot_start) {
  struct Row {
    std::string program;
    std::errc reason;
  };
  const std::vector<Row> rows = {
      {"/nonexistent/vc-no-such-program", std::errc::no_such_file_or_directory},
      {"/", std::errc::permission_denied},
  };
  for (const auto& row : rows) {
    try {
      run_child(ChildSpec{row.program, {}, {}, std::string("payload")});
      CHECK_MSG(false, "starting {} should have failed", row.program);
    } catch (const std::system_error& error) {
      const std::string text = error.what();
      CHECK_MSG(text.starts_with("posix_spawn " + row.program + ": "),
                "the error names the call and the program: {}", text);
      CHECK_EQ(error.code().value(), static_cast<int>(row.reason), "reason for {}: {}", row.program,
               error.code().message());
    }
  }
}

}  // namespace
