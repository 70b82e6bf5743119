// The Windows counterpart of child_tool.cpp for the tests of run_child. The
// first argument picks what it does:
//
//   exit N          exits with code N
//   flood MIB       writes MIB MiB to stdout and to stderr, interleaved, and
//                   only then reads its input; prints "read N" at the end
//   ignore-input    prints "done" and exits 0 without reading its input
//   echo-input      copies its input to stdout
//   env             prints each environment entry on a line (UTF-8)
//   args            prints every argument after the mode (UTF-8), a line each
//   cwd             prints its working directory (UTF-8, no line end)
//   set-event H     sets the event whose handle value in its parent is H,
//                   which works only when it inherited that handle; a value
//                   naming nothing or another object here changes nothing
//                   of the parent's; prints "done"
//   sleep MS        sleeps MS milliseconds, then exits 0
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

#include "platform/fd_io.h"
#include "platform/wide_text_windows.h"

namespace {

constexpr DWORD kLifetimeMilliseconds = 30000;

bool write_all(int fd, std::string_view bytes) {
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

int flood(long mebibytes) {
  const std::string out_chunk(1 << 16, 'o');
  const std::string err_chunk(1 << 16, 'e');
  for (long i = 0; i < mebibytes * 16; ++i) {
    if (!write_all(1, out_chunk) || !write_all(2, err_chunk))
      return 4;
  }
  const std::string input = read_input();
  return write_all(1, "read " + std::to_string(input.size()) + "\n") ? 0 : 4;
}

int print_environment() {
  const wchar_t* block = ::GetEnvironmentStringsW();
  std::string text;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
    text += platform::from_wide(entry, "environment") + "\n";
  ::FreeEnvironmentStringsW(const_cast<wchar_t*>(block));
  return write_all(1, text) ? 0 : 4;
}

int print_arguments(int argc, wchar_t** argv) {
  std::string text;
  for (int i = 2; i < argc; ++i) text += platform::from_wide(argv[i], "argument") + "\n";
  return write_all(1, text) ? 0 : 4;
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
  return write_all(1, platform::from_wide(directory, "working directory")) ? 0 : 4;
}

int set_event(const wchar_t* value) {
  ::SetEvent(reinterpret_cast<HANDLE>(std::wcstoull(value, nullptr, 10)));
  return write_all(1, "done\n") ? 0 : 4;
}

int leave_holder(const wchar_t* self) {
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 600000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &info) == 0)
    return 5;
  const std::string text = "holder " + std::to_string(info.dwProcessId) + "\n";
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return write_all(1, text) ? 0 : 4;
}

int hang_with_grandchild(const wchar_t* self) {
  if (::SetConsoleCtrlHandler(nullptr, TRUE) == 0)
    return 6;
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 600000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &info) == 0)
    return 5;
  const std::string text = "grandchild " + std::to_string(info.dwProcessId) + "\n";
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  if (!write_all(1, text))
    return 4;
  ::Sleep(INFINITE);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::thread([] {
    ::Sleep(kLifetimeMilliseconds);
    ::ExitProcess(99);
  }).detach();
  for (int fd = 0; fd <= 2; ++fd) ::_setmode(fd, _O_BINARY);
  if (argc < 2)
    return 2;
  const std::wstring mode = argv[1];
  if (mode == L"exit" && argc == 3)
    return std::wcstol(argv[2], nullptr, 10);
  if (mode == L"flood" && argc == 3)
    return flood(std::wcstol(argv[2], nullptr, 10));
  if (mode == L"ignore-input")
    return write_all(1, "done\n") ? 0 : 4;
  if (mode == L"echo-input")
    return write_all(1, read_input()) ? 0 : 4;
  if (mode == L"env")
    return print_environment();
  if (mode == L"args")
    return print_arguments(argc, argv);
  if (mode == L"cwd")
    return print_working_directory();
  if (mode == L"set-event" && argc == 3)
    return set_event(argv[2]);
  if (mode == L"sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"leave-holder")
    return leave_holder(argv[0]);
  if (mode == L"hang-with-grandchild")
    return hang_with_grandchild(argv[0]);
  return 2;
}
