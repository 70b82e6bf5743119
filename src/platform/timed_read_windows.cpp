#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "platform/system_error.h"
#include "platform/timed_read.h"
#include "platform/wide_text_windows.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// An anonymous pipe cannot be waited on, so its wait polls; the pause grows
// so that input is seen at once and a long wait costs few wake-ups.
constexpr std::chrono::milliseconds kFirstPollPause{1};
constexpr std::chrono::milliseconds kLongestPollPause{10};

// True when `handle` has input to read or has reached its end by `until`.
bool pipe_ready_by(HANDLE handle, Clock::time_point until, std::string_view what) {
  auto pause = kFirstPollPause;
  for (;;) {
    DWORD available = 0;
    if (::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) == 0) {
      const DWORD error = ::GetLastError();
      // The writer is gone: the read that follows reports the end.
      if (error == ERROR_BROKEN_PIPE)
        return true;
      throw windows_error("PeekNamedPipe " + std::string(what), error);
    }
    if (available > 0)
      return true;
    const auto now = Clock::now();
    if (now >= until)
      return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
    pause = std::min(pause * 2, kLongestPollPause);
  }
}

// True when the console `handle` has input by `until`.
bool console_ready_by(HANDLE handle, Clock::time_point until, std::string_view what) {
  const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()),
                             std::chrono::milliseconds(0));
  switch (::WaitForSingleObject(handle, static_cast<DWORD>(left.count()))) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      throw windows_error("WaitForSingleObject " + std::string(what));
  }
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

std::optional<std::size_t> read_within(int fd, std::span<char> buffer,
                                       std::chrono::milliseconds wait, std::string_view what) {
  const auto until = Clock::now() + wait;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE)
    throw system_error("read " + std::string(what), EBADF);
  // A file or the NUL device never makes a read wait.
  const DWORD type = ::GetFileType(handle);
  if (type == FILE_TYPE_PIPE && !pipe_ready_by(handle, until, what))
    return std::nullopt;
  if (type == FILE_TYPE_CHAR && is_console(handle) && !console_ready_by(handle, until, what))
    return std::nullopt;
  // ReadFile, not _read: the C runtime's text mode would change the bytes.
  const auto wanted =
      static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  DWORD read = 0;
  if (::ReadFile(handle, buffer.data(), wanted, &read, nullptr) == 0) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
      return 0;
    throw windows_error("read " + std::string(what), error);
  }
  return read;
}

}  // namespace platform
