#include "kiv/file_lock.h"

#include <algorithm>
#include <thread>

#include "kiv/home_file.h"
#include "platform/file_lock.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// The lock has no timeout, so a bounded wait polls; the pause grows so a
// short hold is noticed at once and a long one costs few wake-ups.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{25};

}  // namespace

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds patience) {
  platform::UniqueFd fd = open_or_create_own_file(path);
  const auto deadline = Clock::now() + patience;
  auto pause = kFirstPause;
  while (platform::try_lock_exclusively(fd.get(), path) != platform::LockAttempt::taken) {
    const auto now = Clock::now();
    if (now >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
  return FileLock(std::move(fd));
}

}  // namespace kiv
