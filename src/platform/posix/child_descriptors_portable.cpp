#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/posix/child_descriptors.h"
#include "platform/system_error.h"

namespace platform {
namespace {

// Pipes being made take it exclusively, spawns shared: a child spawned
// between pipe() and fcntl() would inherit both ends and hold the pipe open.
std::shared_mutex g_pipe_creation;

// Descriptors above this are not looked at: checking each costs a system
// call per spawn, and a parent that leaves that many open is not expected.
constexpr int kHighestLookedAt = 1 << 16;

}  // namespace

std::pair<UniqueFd, UniqueFd> make_cloexec_pipe() {
  const std::unique_lock lock(g_pipe_creation);
  int fds[2];
  if (::pipe(fds) != 0)
    throw system_error("pipe");
  std::pair<UniqueFd, UniqueFd> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (const UniqueFd* end : {&ends.first, &ends.second}) {
    if (::fcntl(end->get(), F_SETFD, FD_CLOEXEC) != 0)
      throw system_error("fcntl FD_CLOEXEC");
  }
  return ends;
}

std::shared_lock<std::shared_mutex> hold_off_pipe_creation() {
  return std::shared_lock(g_pipe_creation);
}

// Close-on-exec descriptors close at the exec anyway; the others that are
// open now (inherited from this process's parent, or opened without the
// flag) are closed for the child one by one.
void add_close_from(posix_spawn_file_actions_t& actions, int lowest) {
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int highest = static_cast<int>(std::clamp<long>(open_max, lowest, kHighestLookedAt));
  for (int fd = lowest; fd < highest; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0)
      continue;
    if (int rc = posix_spawn_file_actions_addclose(&actions, fd); rc != 0)
      throw system_error("posix_spawn_file_actions_addclose", rc);
  }
}

// POSIX has no say over a pipe's buffer: it keeps the system's size.
void set_pipe_capacity(int, int) noexcept {}

}  // namespace platform
