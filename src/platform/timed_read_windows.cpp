#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

enum class PipeState { ready, not_ready, cannot_peek };

// Whether `handle` has input to read or has reached its end by `until`.
PipeState pipe_ready_by(HANDLE handle, Clock::time_point until, std::string_view what) {
  auto pause = kFirstPollPause;
  for (;;) {
    DWORD available = 0;
    if (::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) == 0) {
      const DWORD error = ::GetLastError();
      // The writer is gone: the read that follows reports the end.
      if (error == ERROR_BROKEN_PIPE)
        return PipeState::ready;
      if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)
        return PipeState::cannot_peek;
      throw windows_error("PeekNamedPipe " + std::string(what), error);
    }
    if (available > 0)
      return PipeState::ready;
    const auto now = Clock::now();
    if (now >= until)
      return PipeState::not_ready;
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

// What one ReadFile came to: the bytes read, or the error (0: none).
struct ReadOutcome {
  DWORD count = 0;
  DWORD error = 0;
};

ReadOutcome read_now(HANDLE handle, std::span<char> buffer) {
  ReadOutcome outcome;
  if (::ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &outcome.count,
                 nullptr) == 0)
    outcome.error = ::GetLastError();
  return outcome;
}

// One read on a thread of its own, whose result outlives a caller that
// stopped waiting for it.
struct PendingRead {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<ReadOutcome> outcome;
  std::vector<char> bytes;
};

// Reads `handle` on a thread and waits for it until `until`; none when it
// has not finished by then. A read still waiting is left to finish on its
// own (the caller gives up on the input); the bytes it takes are lost to
// later reads.
std::optional<ReadOutcome> read_on_a_thread(HANDLE handle, std::span<char> buffer,
                                            Clock::time_point until) {
  auto pending = std::make_shared<PendingRead>();
  pending->bytes.resize(buffer.size());
  std::thread([handle, pending] {
    const ReadOutcome outcome = read_now(handle, pending->bytes);
    const std::lock_guard lock(pending->mutex);
    pending->outcome = outcome;
    pending->finished.notify_one();
  }).detach();
  std::unique_lock lock(pending->mutex);
  if (!pending->finished.wait_until(lock, until, [&] { return pending->outcome.has_value(); }))
    return std::nullopt;
  std::copy_n(pending->bytes.begin(), pending->outcome->count, buffer.begin());
  return pending->outcome;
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
  const auto pipe = type == FILE_TYPE_PIPE ? pipe_ready_by(handle, until, what) : PipeState::ready;
  if (pipe == PipeState::not_ready)
    return std::nullopt;
  if (type == FILE_TYPE_CHAR && is_console(handle) && !console_ready_by(handle, until, what))
    return std::nullopt;
  // ReadFile, not _read: the C runtime's text mode would change the bytes.
  const auto wanted = buffer.first(std::min<std::size_t>(buffer.size(), MAXDWORD));
  // Wine hands a program started from a Unix shell that shell's pipes,
  // which PeekNamedPipe cannot look into: a thread waits for them instead.
  ReadOutcome read;
  if (pipe == PipeState::cannot_peek) {
    const auto outcome = read_on_a_thread(handle, wanted, until);
    if (!outcome)
      return std::nullopt;
    read = *outcome;
  } else {
    read = read_now(handle, wanted);
  }
  if (read.error == ERROR_BROKEN_PIPE || read.error == ERROR_HANDLE_EOF)
    return 0;
  if (read.error != 0)
    throw windows_error("read " + std::string(what), read.error);
  return read.count;
}

}  // namespace platform
