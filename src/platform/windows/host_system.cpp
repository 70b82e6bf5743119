/*
 * Detects Wine by looking up an export at run time, so the program still links and starts on
 * Windows, where the lookup finds nothing.
 */
#include <windows.h>

#include "platform/host_system.h"

namespace platform {

// Wine's ntdll exports wine_get_version; Windows' own does not.
std::optional<std::string> wine_version() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr)
    return std::nullopt;
  using GetVersion = const char* (*)();
  const auto get_version = reinterpret_cast<GetVersion>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
  if (get_version == nullptr)
    return std::nullopt;
  const char* version = get_version();
  // A null version still means Wine, so the result must not be empty.
  return std::string(version != nullptr ? version : "unknown");
}

}  // namespace platform
