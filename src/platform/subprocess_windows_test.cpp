// run_child on Windows: the same promises as on Linux, kept with
// CreateProcessW, pipes and a job object.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "platform/subprocess.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_text_windows.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

using platform::ChildSpec;
using platform::ExitStatus;
using platform::run_child;

constexpr const char* kChildTool = CHILD_TOOL_BIN;

ChildSpec child(std::vector<std::string> arguments) {
  return ChildSpec{kChildTool, std::move(arguments), {}, std::nullopt};
}

const std::string kSuccess = ExitStatus::exited(0).describe();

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

UNIT_TEST(windows_run_child_reports_each_exit_code) {
  for (const int code : {0, 1, 2, 42, 255}) {
    const auto result = run_child(child({"exit", std::to_string(code)}));
    CHECK_EQ(result.status.describe(), ExitStatus::exited(code).describe(),
             "status of a child exiting {}", code);
  }
}

UNIT_TEST(windows_run_child_survives_a_child_that_never_reads_a_large_payload) {
  ChildSpec launch = child({"ignore-input"});
  launch.input = std::string(4 << 20, 'x');
  for (int run = 0; run < 3; ++run) {
    const auto result = run_child(launch);
    CHECK_EQ(result.status.describe(), kSuccess, "status of run {}", run);
    CHECK_EQ(result.out, "done\n", "stdout of run {}", run);
  }
}

UNIT_TEST(windows_run_child_drains_megabytes_on_both_streams_before_the_child_reads) {
  constexpr int kMebibytes = 4;
  constexpr std::size_t kStreamBytes = std::size_t{kMebibytes} << 20;
  ChildSpec launch = child({"flood", std::to_string(kMebibytes)});
  launch.input = std::string(2 << 20, 'i');
  const auto result = run_child(launch);
  CHECK_EQ(result.status.describe(), kSuccess, "status of the flooding child");
  const std::string trailer = fmt::format("read {}\n", launch.input->size());
  CHECK_EQ(result.out.size(), kStreamBytes + trailer.size(), "stdout size");
  CHECK_EQ(result.err.size(), kStreamBytes, "stderr size");
  CHECK_MSG(result.out.ends_with(trailer), "stdout ends with the child's count of its input");
  CHECK_MSG(std::all_of(result.err.begin(), result.err.end(), [](char c) { return c == 'e'; }),
            "stderr holds only the child's stderr bytes");
}

UNIT_TEST(windows_run_child_passes_the_payload_byte_for_byte) {
  ChildSpec launch = child({"echo-input"});
  std::string payload("\0\xFF\r\n{\"session_id\":\"s\"}\n\x1A", 25);
  for (int i = 0; i < 256; ++i) payload += static_cast<char>(i);
  launch.input = payload;
  const auto result = run_child(launch);
  CHECK_EQ(result.status.describe(), kSuccess, "status");
  CHECK_EQ(result.out, payload, "echoed payload, no CR added, no Ctrl-Z end");

  CHECK_EQ(run_child(child({"echo-input"})).out, "", "no payload: the input ends at once");
}

UNIT_TEST(windows_run_child_passes_arguments_and_exactly_the_given_environment) {
  // What the C runtime's parser makes of quotes and backslashes is where a
  // command line goes wrong; each row must come back unchanged.
  const std::vector<std::string> arguments = {
      "",          "two words",    "quote\"d",    "trailing\\",      "back\\\\slashes",
      "\\\"mixed", "tab\there\\ ", "caf\xC3\xA9", "end with space ", "a\\b c\\\\"};
  std::vector<std::string> launched = {"args"};
  launched.insert(launched.end(), arguments.begin(), arguments.end());
  std::string expected;
  for (const auto& argument : arguments) expected += argument + "\n";
  const auto args = run_child(child(launched));
  CHECK_EQ(args.status.describe(), kSuccess, "status; stderr: {}", args.err);
  CHECK_EQ(args.out, expected, "arguments arrive unchanged");

  ChildSpec env = child({"env"});
  env.environment = {"ZED=last", "ONE=1", "EMPTY=", "WITH_EQUALS=a=b", "NAME=caf\xC3\xA9"};
  CHECK_EQ(without_wine_variables(run_child(env).out),
           "EMPTY=\nNAME=caf\xC3\xA9\nONE=1\nWITH_EQUALS=a=b\nZED=last\n",
           "the child's whole environment is the given list, sorted by name");
}

UNIT_TEST(windows_run_child_gives_the_child_only_its_three_standard_handles) {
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
}

UNIT_TEST(windows_run_child_stops_a_child_at_its_time_limit) {
  ChildSpec endless = child({"sleep", "600000"});
  endless.limits.time_limit = std::chrono::milliseconds(100);
  const auto stopped = run_child(endless);
  CHECK_MSG(stopped.stopped == platform::ChildStop::time_limit, "the child was stopped: {}",
            stopped.status.describe());
  CHECK_MSG(!stopped.status.success(), "a stopped child did not succeed");

  ChildSpec quick = child({"sleep", "10"});
  quick.limits.time_limit = std::chrono::milliseconds(20000);
  const auto result = run_child(quick);
  CHECK_EQ(result.status.describe(), kSuccess, "a child within its limit");
  CHECK_MSG(result.stopped == platform::ChildStop::none, "a child within its limit is not stopped");
}

UNIT_TEST(windows_run_child_ends_what_the_child_left_holding_its_output) {
  ChildSpec launch = child({"leave-holder"});
  launch.limits.output_grace = std::chrono::milliseconds(50);
  const auto result = run_child(launch);
  CHECK_EQ(result.status.describe(), kSuccess, "status; stderr: {}", result.err);
  CHECK_MSG(result.output_held_open, "the held output is reported");
  CHECK_MSG(result.out.starts_with("holder "), "the child named its holder: {}", result.out);
  const DWORD holder = static_cast<DWORD>(std::stoul(result.out.substr(7)));
  const platform::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, holder));
  // Gone entirely, or (a handle still open somewhere) ended.
  CHECK_MSG(!process || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0,
            "the holder {} ended with the run's job", holder);
}

// The longest time limit tried below: well inside the 30 s after which the
// child tool and its grandchild end themselves, which would hide a job that
// failed to end them.
constexpr std::chrono::milliseconds kLongestHangLimit{16000};

// How the child tool ends when its own guard ends it (exit code 99).
const std::string kEndedItself = ExitStatus::exited(99).describe();

UNIT_TEST(windows_run_child_time_limit_ends_a_child_that_ignores_ctrl_and_its_grandchild) {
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
}

UNIT_TEST(windows_run_child_names_the_call_when_the_program_cannot_start) {
  const std::string program = "C:\\nonexistent\\vc-no-such-program.exe";
  try {
    run_child(ChildSpec{program, {}, {}, std::string("payload")});
    CHECK_MSG(false, "starting {} should have failed", program);
  } catch (const std::system_error& error) {
    const std::string text = error.what();
    CHECK_MSG(text.starts_with("CreateProcessW " + program + ": "),
              "the error names the call and the program: {}", text);
  }
}

}  // namespace
