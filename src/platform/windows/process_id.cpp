#include <windows.h>

#include <limits>

#include "platform/process_id.h"
#include "platform/unique_handle_windows.h"

namespace platform {

std::int64_t current_process_id() {
  return ::GetCurrentProcessId();
}

bool process_is_gone(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<DWORD>::max())
    return false;
  const UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) {
    // No such process is the only proof of death; a denied query means a
    // process of another user.
    return ::GetLastError() == ERROR_INVALID_PARAMETER;
  }
  // A process that has exited but whose handle someone still holds keeps
  // its id; its writer is gone all the same.
  DWORD exit_code = 0;
  return ::GetExitCodeProcess(process.get(), &exit_code) != 0 && exit_code != STILL_ACTIVE;
}

}  // namespace platform
