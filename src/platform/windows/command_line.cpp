#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <memory>

#include "platform/command_line.h"
#include "platform/wide_text_windows.h"

namespace platform {
namespace {

// CommandLineToArgvW's block is the caller's to LocalFree.
struct LocalFreeDeleter {
  void operator()(wchar_t** block) const { ::LocalFree(block); }
};

}  // namespace

// The narrow argv went through the ANSI code page; the wide command line
// holds every name. CommandLineToArgvW splits it as the C runtime does.
std::vector<std::string> process_arguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalFreeDeleter> words(
      ::CommandLineToArgvW(::GetCommandLineW(), &count));
  if (!words)
    throw windows_error("CommandLineToArgvW");
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(from_wide(words.get()[i], "argument"));
  return arguments;
}

}  // namespace platform
