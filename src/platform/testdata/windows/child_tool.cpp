// The child tool's Windows modes (child_tool.cpp has those of every system):
//
//   env             prints each environment entry on a line (UTF-8)
//   args            prints every argument after the mode (UTF-8), a line each
//   cwd             prints its working directory (UTF-8, no line end)
//   set-event H     sets the event whose handle value in its parent is H,
//                   which works only when it inherited that handle; a value
//                   naming nothing or another object here changes nothing
//                   of the parent's; prints "done"
//   leave-holder    starts itself sleeping with stdout inherited, prints
//                   "holder PID", and exits 0 at once
//   hang-with-grandchild  ignores Ctrl-C and Ctrl-Break, starts itself
//                   sleeping (no handles inherited), prints "grandchild PID"
//                   and then hangs
//
// Every run ends within kLifetimeMilliseconds: a parent that stalls it sees
// it exit with code 99 instead of hanging.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "child_tool.h"
#include "platform/wide_text_windows.h"

namespace child_tool {
namespace {

constexpr DWORD kLifetimeMilliseconds = 30000;

int print_environment() {
  const wchar_t* block = ::GetEnvironmentStringsW();
  std::string text;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
    text += platform::from_wide(entry, "environment") + "\n";
  ::FreeEnvironmentStringsW(const_cast<wchar_t*>(block));
  return write_out(1, text) ? 0 : 4;
}

int print_arguments(const Arguments& arguments) {
  std::string text;
  for (std::size_t i = 2; i < arguments.size(); ++i) text += arguments[i] + "\n";
  return write_out(1, text) ? 0 : 4;
}

int print_working_directory() {
  // The first call asks for the length, the terminator included.
  const DWORD length = ::GetCurrentDirectoryW(0, nullptr);
  if (length == 0)
    return 3;
  std::wstring directory(length, L'\0');
  const DWORD written = ::GetCurrentDirectoryW(length, directory.data());
  if (written == 0 || written >= length)
    return 3;
  directory.resize(written);
  return write_out(1, platform::from_wide(directory, "working directory")) ? 0 : 4;
}

int set_event(const Arguments& arguments) {
  ::SetEvent(reinterpret_cast<HANDLE>(std::strtoull(arguments[2].c_str(), nullptr, 10)));
  return write_out(1, "done\n") ? 0 : 4;
}

// Whether a copy of this tool started by start_sleeping_copy shares its
// standard handles.
enum class Handles { inherited, not_inherited };

// Starts this tool sleeping out its lifetime; its process id, or 0 when it
// cannot be started.
DWORD start_sleeping_copy(const Arguments& arguments, Handles handles) {
  const std::wstring self = platform::to_wide(arguments[0], "program");
  std::wstring line = L"\"" + self + L"\" sleep 600000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (handles == Handles::inherited) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr,
                       handles == Handles::inherited ? TRUE : FALSE, 0, nullptr, nullptr, &startup,
                       &info) == 0)
    return 0;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

int leave_holder(const Arguments& arguments) {
  const DWORD holder = start_sleeping_copy(arguments, Handles::inherited);
  if (holder == 0)
    return 5;
  return write_out(1, "holder " + std::to_string(holder) + "\n") ? 0 : 4;
}

int hang_with_grandchild(const Arguments& arguments) {
  if (::SetConsoleCtrlHandler(nullptr, TRUE) == 0)
    return 6;
  const DWORD grandchild = start_sleeping_copy(arguments, Handles::not_inherited);
  if (grandchild == 0)
    return 5;
  if (!write_out(1, "grandchild " + std::to_string(grandchild) + "\n"))
    return 4;
  ::Sleep(INFINITE);
  return 0;
}

const std::vector<Mode> kWindowsModes{
    {"env", [](const Arguments&) { return print_environment(); }},
    {"args", print_arguments},
    {"cwd", [](const Arguments&) { return print_working_directory(); }},
    {"set-event", set_event},
    {"leave-holder", leave_holder},
    {"hang-with-grandchild", hang_with_grandchild},
};

}  // namespace

void sleep_ms(long milliseconds) {
  ::Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace child_tool

int wmain(int argc, wchar_t** argv) {
  std::thread([] {
    ::Sleep(child_tool::kLifetimeMilliseconds);
    ::ExitProcess(99);
  }).detach();
  for (int fd = 0; fd <= 2; ++fd) ::_setmode(fd, _O_BINARY);
  child_tool::Arguments arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(platform::from_wide(argv[i], "argument"));
  return child_tool::run_mode(arguments, child_tool::kWindowsModes);
}
