#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "platform/timed_read.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_text_windows.h"

namespace platform {
// Named, not anonymous: TimedInput::Source holds them.
namespace timed_input {

// How a handle's input is waited for.
enum class Waiting {
  none,     // a file or a device such as NUL: a read never waits
  console,  // a console's input can be waited on
  reader,   // a pipe (or what cannot be told): a thread of its own reads it
};

}  // namespace timed_input

namespace {

using timed_input::Waiting;
using Clock = std::chrono::steady_clock;

// The reader thread's reads, and what it holds for the caller at most
// before it waits for the caller to take some.
constexpr DWORD kChunkBytes = 64 * 1024;
constexpr std::size_t kHeldBytes = 4 * std::size_t{kChunkBytes};

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

Waiting waiting_for(HANDLE handle) {
  switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
      return Waiting::none;
    case FILE_TYPE_CHAR:
      return is_console(handle) ? Waiting::console : Waiting::none;
    default:
      return Waiting::reader;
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

// The end of the input as ReadFile reports it: the writer of a pipe gone,
// the end of a file, or 0 bytes (how a pipe Wine takes from the host ends).
bool is_end(BOOL read, DWORD count, DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || (read != 0 && count == 0);
}

UniqueHandle duplicate(HANDLE handle, std::string_view what) {
  HANDLE copy = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == 0)
    throw windows_error("DuplicateHandle " + std::string(what));
  return UniqueHandle(copy);
}

}  // namespace

namespace timed_input {

// A thread of its own that reads a pipe with blocking reads into a buffer
// its caller drains, until the end, a failure, or the caller gone. It reads
// its own copy of the handle, so a caller that closes its handle after
// giving up never has a later read land on whatever next gets that number.
class PipeReader {
 public:
  /// Starts reading `handle`. Throws std::system_error naming
  /// "DuplicateHandle WHAT", or from starting the thread.
  static std::shared_ptr<PipeReader> start(HANDLE handle, std::string_view what) {
    auto reader = std::make_shared<PipeReader>(duplicate(handle, what));
    std::thread([reader] { reader->read_until_end(); }).detach();
    return reader;
  }

  explicit PipeReader(UniqueHandle handle) : handle_(std::move(handle)), chunk_(kChunkBytes) {
    held_.reserve(kHeldBytes + kChunkBytes);
  }

  /// Moves what is held into `buffer`, waiting for it until `until`: the
  /// number moved, 0 at the end, none when nothing came by then. Throws
  /// std::system_error naming "read WHAT" when the reading failed.
  std::optional<std::size_t> take(std::span<char> buffer, Clock::time_point until,
                                  std::string_view what) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, until, [&] { return !held_.empty() || ended_ || error_ != 0; }))
      return std::nullopt;
    if (!held_.empty()) {
      const std::size_t n = std::min(buffer.size(), held_.size());
      std::copy_n(held_.begin(), n, buffer.begin());
      held_.erase(0, n);
      taken_.notify_one();
      return n;
    }
    if (error_ != 0)
      throw windows_error("read " + std::string(what), error_);
    return 0;
  }

  /// Lets the thread end after the read it is in. Never fails.
  void abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    taken_.notify_all();
  }

 private:
  void read_until_end() noexcept {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        taken_.wait(lock, [&] { return held_.size() < kHeldBytes || abandoned_; });
        if (abandoned_)
          return;
      }
      DWORD count = 0;
      const BOOL read = ::ReadFile(handle_.get(), chunk_.data(), kChunkBytes, &count, nullptr);
      const DWORD error = read != 0 ? 0 : ::GetLastError();
      const std::lock_guard lock(mutex_);
      // Within the reserved capacity: appending never allocates.
      held_.append(chunk_.data(), count);
      if (is_end(read, count, error))
        ended_ = true;
      else if (read == 0)
        error_ = error;
      arrived_.notify_all();
      if (ended_ || error_ != 0)
        return;
    }
  }

  const UniqueHandle handle_;
  std::vector<char> chunk_;
  std::mutex mutex_;
  std::condition_variable arrived_;  // bytes, the end or a failure
  std::condition_variable taken_;    // room for more, or the caller gone
  std::string held_;                 // read, not yet taken
  bool ended_ = false;
  DWORD error_ = 0;
  bool abandoned_ = false;
};

}  // namespace timed_input

struct TimedInput::Source {
  std::string what;
  HANDLE handle = nullptr;
  timed_input::Waiting waiting = timed_input::Waiting::none;
  std::shared_ptr<timed_input::PipeReader> reader;  // for Waiting::reader only
};

namespace {

std::size_t read_now(HANDLE handle, std::span<char> buffer, std::string_view what) {
  // ReadFile, not _read: the C runtime's text mode would change the bytes.
  DWORD count = 0;
  const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  const BOOL read = ::ReadFile(handle, buffer.data(), size, &count, nullptr);
  const DWORD error = read != 0 ? 0 : ::GetLastError();
  if (is_end(read, count, error))
    return 0;
  if (read == 0)
    throw windows_error("read " + std::string(what), error);
  return count;
}

}  // namespace

TimedInput::TimedInput(int fd, std::string_view what) : source_(std::make_shared<Source>()) {
  source_->what = what;
  source_->handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (source_->handle == INVALID_HANDLE_VALUE)
    throw system_error("read " + source_->what, EBADF);
  source_->waiting = waiting_for(source_->handle);
  if (source_->waiting == Waiting::reader)
    source_->reader = timed_input::PipeReader::start(source_->handle, source_->what);
}

TimedInput::~TimedInput() {
  if (source_->reader)
    source_->reader->abandon();
}

const std::string& TimedInput::what() const {
  return source_->what;
}

std::optional<std::size_t> TimedInput::read_within(std::span<char> buffer,
                                                   std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  switch (source_->waiting) {
    case Waiting::reader:
      return source_->reader->take(buffer, until, source_->what);
    case Waiting::console:
      if (!console_ready_by(source_->handle, until, source_->what))
        return std::nullopt;
      break;
    case Waiting::none:
      break;
  }
  return read_now(source_->handle, buffer, source_->what);
}

}  // namespace platform
