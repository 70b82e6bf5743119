#include "kiv/file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "kiv/home_file.h"
#include "platform/system_error.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// flock has no timeout, so a bounded wait polls; the pause grows so a
// short hold is noticed at once and a long one costs few wake-ups.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{25};

// True when the lock was taken, false while another descriptor holds it.
bool try_lock(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      return false;
    throw platform::system_error("flock " + path.string());
  }
  return true;
}

}  // namespace

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds patience) {
  platform::UniqueFd fd = open_or_create_own_file(path);
  const auto deadline = Clock::now() + patience;
  auto pause = kFirstPause;
  while (!try_lock(fd.get(), path)) {
    const auto now = Clock::now();
    if (now >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
  return FileLock(std::move(fd));
}

}  // namespace kiv
