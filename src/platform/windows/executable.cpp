#include <windows.h>

#include <cstdlib>
#include <fstream>

#include "platform/executable.h"
#include "platform/wide_text_windows.h"

namespace platform {

std::string_view executable_suffix() {
  return ".exe";
}

std::filesystem::path running_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0)
      throw windows_error("GetModuleFileNameW");
    // A full buffer may have cut the path short: try a bigger one.
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

// Windows has no execute permission: whether a file starts is its format's
// business (starts_as_program).
bool may_execute(const std::filesystem::path&) {
  return true;
}

std::optional<std::string> program_head(const std::filesystem::path& path, std::size_t bytes) {
  // Named pipes live in their own namespace; a path here names a file.
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::string head(bytes, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (file.bad())
    return std::nullopt;
  head.resize(static_cast<std::size_t>(file.gcount()));
  return head;
}

// CreateProcessW reports what it cannot start; nothing is known before.
ProgramObstacle program_obstacle(const std::filesystem::path&) {
  return {};
}

bool starts_as_program(std::string_view head) {
  return head.starts_with("MZ");
}

ProgramFormat program_format() {
  return ProgramFormat::windows_executable;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.find_first_of("/\\:") != std::string_view::npos)
    return path_from_text(name);
  const auto search = _wgetenv(L"PATH");
  std::wstring_view directories = search ? search : L"";
  const std::wstring wide_name = to_wide(name, "program name");
  while (true) {
    const auto end = directories.find(L';');
    const std::wstring_view directory = directories.substr(0, end);
    if (!directory.empty()) {
      for (const std::wstring& file : {wide_name, wide_name + L".exe"}) {
        const auto candidate = std::filesystem::path(directory) / file;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
          return candidate;
      }
    }
    if (end == std::wstring_view::npos)
      return std::nullopt;
    directories.remove_prefix(end + 1);
  }
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(to_wide(text, "path"));
}

}  // namespace platform
