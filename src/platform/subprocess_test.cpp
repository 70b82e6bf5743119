#include "platform/subprocess.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/child_session.h"
#endif

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/executable.h"
#include "platform/file_io.h"
#include "platform/process_start.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "runner/check.h"
#include "runner/registration.h"

#ifdef _WIN32
#include "platform/unique_handle_windows.h"
#include "platform/wide_text_windows.h"
#endif

namespace {

using platform::ChildSpec;
using platform::ExitStatus;
using platform::run_child;

constexpr const char* kChildTool = CHILD_TOOL_BIN;

// The helper child with `arguments` (its mode first); no environment, no input.
ChildSpec child(std::vector<std::string> arguments) {
  return ChildSpec{.program = kChildTool,
                   .arguments = std::move(arguments),
                   .environment = {},
                   .input = std::nullopt};
}

const std::string kSuccess = ExitStatus::exited(0).describe();

#ifdef _WIN32

constexpr bool kWindows = true;

// True once process `id` has ended (gone, or ended with a handle still open
// somewhere), waiting up to 10 s for a termination under way.
bool process_gone(std::uint32_t id) {
  const platform::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, id));
  return !process || ::WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
}

#else

constexpr bool kWindows = false;

// True once `pid` has ended (gone, or a zombie nobody here reaps), waiting
// up to 30 s: SIGKILL is sent, not awaited, and a loaded machine may take a
// while to carry it out. A process that ends returns at once.
bool process_gone(std::uint32_t pid) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    const auto stat = platform::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (!stat || close == std::string::npos || stat->compare(close, 3, ") Z") == 0)
      return true;
    ::usleep(10000);
  }
  return false;
}

#endif

// Wine's loader adds its own variables (WINE..., SystemDrive, SystemRoot) to
// every process it starts; Windows adds none. `lines` without them.
std::string without_wine_variables(const std::string& lines) {
  std::string kept;
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t end = lines.find('\n', start);
    const std::string line = lines.substr(start, end - start + 1);
    start = end == std::string::npos ? lines.size() : end + 1;
    if (!line.starts_with("WINE") && !line.starts_with("SystemDrive=") &&
        !line.starts_with("SystemRoot="))
      kept += line;
  }
  return kept;
}

std::uint32_t pid_after(std::string_view prefix, std::string_view out) {
  CHECK_MSG(out.starts_with(prefix), "the child names its process: {}", out);
  return static_cast<std::uint32_t>(std::stoul(std::string(out.substr(prefix.size()))));
}

UNIT_TEST(exit_status_describes_codes_and_signals) {
  struct Row {
    ExitStatus status;
    std::string_view description;
    std::optional<int> code;
    std::optional<int> signal;
    bool success;
  };
  std::vector<Row> rows = {
      {ExitStatus::exited(0), "exit status: 0", 0, std::nullopt, true},
      {ExitStatus::exited(1), "exit status: 1", 1, std::nullopt, false},
      {ExitStatus::exited(255), "exit status: 255", 255, std::nullopt, false},
      {ExitStatus::signaled(SIGTERM), "signal: 15 (SIGTERM)", std::nullopt, SIGTERM, false},
      {ExitStatus::signaled(SIGSEGV), "signal: 11 (SIGSEGV)", std::nullopt, SIGSEGV, false},
  };
#ifndef _WIN32
  rows.push_back(
      {ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)", std::nullopt, SIGKILL, false});
#endif
  for (const auto& row : rows) {
    CHECK_EQ(row.status.describe(), row.description, "description");
    CHECK_EQ(row.status.code(), row.code, "code of {}", row.description);
    CHECK_EQ(row.status.signal(), row.signal, "signal of {}", row.description);
    CHECK_EQ(row.status.success(), row.success, "success of {}", row.description);
  }
  CHECK_MSG(ExitStatus::signaled(SIGTERM) != ExitStatus::exited(-1),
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
#ifdef _WIN32
  runner::skip("POSIX only: no signal ends a Windows process");
#else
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
#endif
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
  std::string payload("\0\xFF\r\n{\"session_id\":\"s\"}\n\x1A", 25);
  for (int i = 0; i < 256; ++i) payload += static_cast<char>(i);
  launch.input = payload;
  const auto result = run_child(launch);
  CHECK_EQ(result.status.describe(), kSuccess, "status");
  CHECK_EQ(result.out, payload, "echoed payload, no CR added, no Ctrl-Z end");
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
  // What a command line's parser makes of quotes and backslashes is where
  // arguments go wrong on Windows; each row must come back unchanged.
  const std::vector<std::string> arguments = {
      "",          "two words",    "quote\"d",    "trailing\\",      "back\\\\slashes",
      "\\\"mixed", "tab\there\\ ", "caf\xC3\xA9", "end with space ", "a\\b c\\\\"};
  std::vector<std::string> launched = {"args"};
  launched.insert(launched.end(), arguments.begin(), arguments.end());
  // The POSIX child names its argv[0] first: the program as given.
  std::string expected = kWindows ? "" : std::string(kChildTool) + "\n";
  for (const auto& argument : arguments) expected += argument + "\n";
  const auto args = run_child(child(launched));
  CHECK_EQ(args.status.describe(), kSuccess, "status; stderr: {}", args.err);
  CHECK_EQ(args.out, expected, "arguments arrive unchanged");

  ChildSpec env = child({"env"});
  env.environment = {"ZED=last", "ONE=1", "EMPTY=", "WITH_EQUALS=a=b", "NAME=caf\xC3\xA9"};
  const auto listed = run_child(env).out;
  // Windows keeps an environment block sorted by name.
  CHECK_EQ(kWindows ? without_wine_variables(listed) : listed,
           kWindows ? "EMPTY=\nNAME=caf\xC3\xA9\nONE=1\nWITH_EQUALS=a=b\nZED=last\n"
                    : "ZED=last\nONE=1\nEMPTY=\nWITH_EQUALS=a=b\nNAME=caf\xC3\xA9\n",
           "the child's whole environment is the given list");
}

UNIT_TEST(run_child_keeps_the_working_directory) {
  const auto result = run_child(child({"cwd"}));
  CHECK_EQ(result.out, platform::path_text(std::filesystem::current_path()),
           "the child's working directory");
}

UNIT_TEST(run_child_gives_the_child_only_its_three_standard_descriptors) {
#ifdef _WIN32
  // An event this process leaves inheritable; the child sets it through the
  // handle value only when it inherited the handle.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const platform::UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  CHECK_MSG(static_cast<bool>(event), "CreateEventW: {}", ::GetLastError());
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));

  // The probe works: a child started to inherit every inheritable handle sets it.
  std::wstring line =
      platform::to_wide(std::string("\"") + kChildTool + "\" set-event " + value, "command line");
  STARTUPINFOW startup{};  // no standard handles: its output is not wanted
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info{};
  CHECK_MSG(::CreateProcessW(platform::to_wide(kChildTool, "program").c_str(), line.data(), nullptr,
                             nullptr, TRUE, 0, nullptr, nullptr, &startup, &info) != 0,
            "CreateProcessW: {}", ::GetLastError());
  const platform::UniqueHandle process(info.hProcess);
  const platform::UniqueHandle thread(info.hThread);
  CHECK_EQ(::WaitForSingleObject(process.get(), INFINITE), WAIT_OBJECT_0, "the probe child ends");
  CHECK_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0,
           "a child inheriting everything sets the event");
  CHECK_MSG(::ResetEvent(event.get()) != 0, "ResetEvent: {}", ::GetLastError());

  const auto result = run_child(child({"set-event", value}));
  CHECK_EQ(result.status.describe(), kSuccess, "status; stderr: {}", result.err);
  CHECK_EQ(result.out, "done\n", "the child ran");
  CHECK_EQ(::WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT),
           "run_child's child did not inherit the event");
#else
  // A descriptor this process leaves inheritable must still not reach the child.
  platform::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  CHECK_MSG(inheritable.get() >= 0, "open /dev/null: {}", std::strerror(errno));
  const auto result = run_child(child({"fds"}));
  CHECK_EQ(result.status.describe(), ExitStatus::exited(0).describe(), "status; stderr: {}",
           result.err);
  CHECK_EQ(result.out, "0 1 2", "descriptors open in the child");
#endif
}

UNIT_TEST(run_child_stops_a_child_at_its_time_limit) {
  using std::chrono::milliseconds;
  // A child that is still sleeping at its limit is stopped: POSIX sends
  // SIGTERM, Windows ends the job.
  ChildSpec sleeper = child({"sleep", "20000"});
  sleeper.limits = {.time_limit = milliseconds(100),
                    .kill_grace = milliseconds(100),
                    .output_grace = milliseconds(100)};
  const auto stopped = run_child(sleeper);
  CHECK_MSG(stopped.stopped == platform::ChildStop::time_limit, "sleep was stopped: {}",
            stopped.status.describe());
  CHECK_MSG(!stopped.status.success(), "a stopped child did not succeed");
  if (!kWindows)
    CHECK_EQ(stopped.status.describe(), ExitStatus::signaled(SIGTERM).describe(),
             "status of sleep");

  ChildSpec quick = child({"sleep", "10"});
  quick.limits.time_limit = milliseconds(20000);
  const auto result = run_child(quick);
  CHECK_EQ(result.status.describe(), kSuccess, "a child within its limit");
  CHECK_MSG(result.stopped == platform::ChildStop::none, "a child within its limit is not stopped");
}

UNIT_TEST(run_child_kills_a_child_that_ignores_sigterm_after_the_grace) {
#ifdef _WIN32
  runner::skip("POSIX only: Windows ends a child's job at once, with nothing to ignore");
#else
  using std::chrono::milliseconds;
  // One that ignores SIGTERM gets SIGKILL after the grace. The limit counts
  // from the spawn, but the child can ignore SIGTERM only once its main runs
  // (after a sanitizer runtime has started, on a loaded machine 100 ms and
  // more): a run whose child never said "ready" shows nothing about the
  // grace, and runs again with twice the limit.
  milliseconds limit(100);
  for (; limit <= milliseconds(12800); limit *= 2) {
    ChildSpec stubborn = child({"stubborn", "20000"});
    stubborn.limits = {
        .time_limit = limit, .kill_grace = milliseconds(100), .output_grace = milliseconds(100)};
    const auto result = run_child(stubborn);
    CHECK_MSG(result.stopped == platform::ChildStop::time_limit, "stubborn was stopped");
    if (result.out != "ready\n")
      continue;
    CHECK_EQ(result.status.describe(), ExitStatus::signaled(SIGKILL).describe(),
             "status of stubborn");
    break;
  }
  CHECK_MSG(limit <= milliseconds(12800), "the stubborn child never got to ignore SIGTERM");
#endif
}

UNIT_TEST(run_child_time_limit_reaches_a_child_that_tried_to_leave_its_group) {
#ifdef _WIN32
  runner::skip("POSIX only: a Windows job holds every process of the child's, with no groups");
#else
  using std::chrono::milliseconds;
  // The child ignores SIGTERM, moves into the group of a helper it started
  // (or, leading a session of its own, cannot), and sleeps: SIGKILL must
  // reach it wherever it is, and the helper, out of the child's group, is
  // reached where the tree can be walked. As in the stubborn test, a run
  // stopped before the child said where it went is tried again.
  const bool own_session = platform::child_session() == platform::ChildSession::own;
  const bool tree_walked = platform::start_state().orphans == platform::OrphanAdoption::adopted;
  milliseconds limit(100);
  for (; limit <= milliseconds(12800); limit *= 2) {
    ChildSpec mover = child({"leave-group", "20000"});
    mover.limits = {
        .time_limit = limit, .kill_grace = milliseconds(100), .output_grace = milliseconds(100)};
    const auto result = run_child(mover);
    CHECK_MSG(result.stopped == platform::ChildStop::time_limit, "the child was stopped: {}",
              result.status.describe());
    if (result.out.empty())
      continue;
    const std::string where = own_session ? "stayed " : "left ";
    const std::uint32_t helper = pid_after(where, result.out);
    CHECK_EQ(result.status.describe(), ExitStatus::signaled(SIGKILL).describe(),
             "status of the child");
    const platform::StopReach expected{own_session, !own_session,
                                       tree_walked ? std::size_t{1} : std::size_t{0}};
    CHECK_MSG(result.reach == expected,
              "reach: group found {}, child left {}, outside {}; expected {}, {}, {}",
              result.reach.group_found, result.reach.child_left_group, result.reach.outside_group,
              expected.group_found, expected.child_left_group, expected.outside_group);
    CHECK_MSG(process_gone(helper), "the helper {} ended with the child", helper);
    break;
  }
  CHECK_MSG(limit <= milliseconds(12800), "the child never got to say where it went");
#endif
}

UNIT_TEST(run_child_stops_reading_output_held_by_what_the_child_left) {
  ChildSpec launch = child({"leave-holder"});
  launch.limits.output_grace = std::chrono::milliseconds(50);
  const auto result = run_child(launch);
  CHECK_EQ(result.status.describe(), kSuccess, "status; stderr: {}", result.err);
  CHECK_MSG(result.output_held_open, "the held output is reported");
  const std::uint32_t holder = pid_after("holder ", result.out);
  CHECK_MSG(process_gone(holder), "the holder {} was ended with the child's group or job", holder);
}

UNIT_TEST(run_child_does_not_report_output_that_was_let_go) {
  if (kWindows)
    runner::skip("POSIX only: the Windows child tool has no process that lets its output go");
  const auto quiet = run_child(child({"leave-quiet"}));
  CHECK_MSG(!quiet.output_held_open, "output that closed is not reported as held");
  const std::uint32_t sleeper = pid_after("quiet ", quiet.out);
  CHECK_MSG(process_gone(sleeper), "the quiet process {} was killed with the child's group",
            sleeper);
}

// How the child tool ends when its own guard ends it (exit code 99).
const std::string kEndedItself = ExitStatus::exited(99).describe();

UNIT_TEST(run_child_time_limit_ends_a_child_that_ignores_ctrl_and_its_grandchild) {
#ifndef _WIN32
  runner::skip("Windows only: console control events and job objects");
#else
  // The longest time limit tried: well inside the 30 s after which the child
  // tool and its grandchild end themselves, which would hide a job that
  // failed to end them.
  constexpr std::chrono::milliseconds kLongestHangLimit{16000};
  // The grandchild's id on the child's stdout shows it was started before the
  // limit struck; a limit that struck first (a slow start under Wine) proves
  // nothing, so it is doubled and tried again rather than judged.
  for (auto limit = std::chrono::milliseconds(1000); limit <= kLongestHangLimit; limit *= 2) {
    ChildSpec launch = child({"hang-with-grandchild"});
    launch.limits.time_limit = limit;
    const auto result = run_child(launch);
    CHECK_MSG(result.stopped == platform::ChildStop::time_limit,
              "the hanging child was stopped: {}", result.status.describe());
    if (!result.out.starts_with("grandchild "))
      continue;
    CHECK_MSG(result.status.describe() != kEndedItself,
              "the child was ended by the job, not by its own guard: {}", result.status.describe());
    const DWORD grandchild = static_cast<DWORD>(std::stoul(result.out.substr(11)));
    const platform::UniqueHandle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, grandchild));
    if (!process)
      return;  // gone entirely
    // The job's termination may still be under way; left alone the
    // grandchild would sleep on for many more seconds.
    CHECK_EQ(::WaitForSingleObject(process.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0),
             "the grandchild {} ended with the run's job", grandchild);
    DWORD code = 0;
    CHECK_MSG(::GetExitCodeProcess(process.get(), &code) != 0, "GetExitCodeProcess failed");
    CHECK_EQ(ExitStatus::exited(static_cast<int>(code)).describe(), result.status.describe(),
             "the grandchild was ended by the job, as the child was, not by its own guard");
    return;
  }
  runner::skip("the child did not get to start its grandchild within " +
               std::to_string(kLongestHangLimit.count()) + " ms");
#endif
}

UNIT_TEST(run_child_names_the_call_when_the_program_cannot_start) {
  struct Row {
    std::string program;
    std::optional<std::errc> reason;  // none: the system's own error number
  };
#ifdef _WIN32
  const std::string call = "CreateProcessW";
  const std::vector<Row> rows = {{"C:\\nonexistent\\vc-no-such-program.exe", std::nullopt}};
#else
  const std::string call = "posix_spawn";
  const std::vector<Row> rows = {
      {"/nonexistent/vc-no-such-program", std::errc::no_such_file_or_directory},
      {"/", std::errc::permission_denied},
  };
#endif
  for (const auto& row : rows) {
    try {
      run_child(ChildSpec{.program = row.program,
                          .arguments = {},
                          .environment = {},
                          .input = std::string("payload")});
      CHECK_MSG(false, "starting {} should have failed", row.program);
    } catch (const std::system_error& error) {
      const std::string text = error.what();
      CHECK_MSG(text.starts_with(call + " " + row.program + ": "),
                "the error names the call and the program: {}", text);
      if (row.reason)
        CHECK_EQ(error.code().value(), static_cast<int>(*row.reason), "reason for {}: {}",
                 row.program, error.code().message());
    }
  }
}

}  // namespace
