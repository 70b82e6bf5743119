#include <stdlib.h>
#include <windows.h>

#include <cwchar>
#include <memory>
#include <vector>

#include "platform/environment.h"
#include "platform/system_error.h"
#include "platform/wide_text_windows.h"

namespace platform {

// The process's Win32 environment block is what CreateProcessW hands to
// children, so reads go there. Writes go there and to the C runtime's copy
// too, which getenv() reads: both must agree. That copy cannot hold an empty
// value (it takes "NAME=" as removal), and getenv() then finds nothing:
// get_env still reports the empty value.

namespace {

void set_runtime_copy(const std::wstring& name, const std::wstring& value,
                      const std::string& shown) {
  if (::_wputenv_s(name.c_str(), value.c_str()) != 0)
    throw system_error("_wputenv_s " + shown);
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = to_wide(name, name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (needed == 0) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
      if (error != ERROR_SUCCESS)
        throw windows_error("GetEnvironmentVariableW " + name, error);
      return std::string();  // set, and empty
    }
    if (needed < value.size()) {
      value.resize(needed);
      return from_wide(value, name);
    }
    value.resize(needed);  // too small: `needed` counts the terminator
  }
}

void set_env(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos)
    throw windows_error("SetEnvironmentVariableW " + name, ERROR_INVALID_PARAMETER);
  const std::wstring wide_name = to_wide(name, name);
  const std::wstring wide_value = to_wide(value, name);
  // The runtime's own update also writes the Win32 block, removing the
  // variable for an empty value; the block is set last so that it holds.
  set_runtime_copy(wide_name, wide_value, name);
  if (::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str()) == 0)
    throw windows_error("SetEnvironmentVariableW " + name);
}

void unset_env(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos)
    throw windows_error("SetEnvironmentVariableW " + name, ERROR_INVALID_PARAMETER);
  const std::wstring wide_name = to_wide(name, name);
  if (::SetEnvironmentVariableW(wide_name.c_str(), nullptr) == 0 &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    throw windows_error("SetEnvironmentVariableW " + name);
  set_runtime_copy(wide_name, L"", name);
}

std::vector<std::string> current_environment() {
  const std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> block(
      ::GetEnvironmentStringsW(), &::FreeEnvironmentStringsW);
  if (!block)
    throw windows_error("GetEnvironmentStringsW");
  std::vector<std::string> entries;
  for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // "=C:=C:\dir" entries are the shell's per-drive directories, no variables.
    if (entry[0] != L'=')
      entries.push_back(from_wide(entry, "environment"));
  }
  return entries;
}

}  // namespace platform
