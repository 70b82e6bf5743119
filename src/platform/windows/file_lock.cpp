/*
 * Takes an exclusive lock on an open descriptor's file without waiting, and tells a lock already
 * held through another handle, a normal result, from a real failure, which is thrown.
 */
#include <io.h>
#include <windows.h>

#include "platform/file_lock.h"
#include "platform/wide_text_windows.h"

namespace platform {

LockAttempt try_lock_exclusively(int fd, const std::filesystem::path& path) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE)
    throw windows_error("LockFileEx " + path_text(path), ERROR_INVALID_HANDLE);
  // The whole file, as flock locks it; closing the handle releases it.
  OVERLAPPED from_start{};
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &from_start) != 0)
    return LockAttempt::taken;
  // Read at once, before building the message or another call can overwrite the thread's last
  // error.
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION)
    return LockAttempt::held_elsewhere;
  throw windows_error("LockFileEx " + path_text(path), error);
}

}  // namespace platform
