/*
 * Makes pipes and close actions for spawned children without any lock: close-on-exec comes with
 * the pipe itself, so the guard handed to spawners is empty.
 */
#include <fcntl.h>

#include "platform/posix/child_descriptors.h"
#include "platform/system_error.h"

namespace platform {

std::pair<UniqueFd, UniqueFd> make_cloexec_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw system_error("pipe2");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// pipe2 is atomic: nothing to hold off.
std::shared_lock<std::shared_mutex> hold_off_pipe_creation() {
  return {};
}

void add_close_from(posix_spawn_file_actions_t& actions, int lowest) {
  // The call returns its error number and leaves errno alone, so rc is passed on.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, lowest); rc != 0)
    throw system_error("posix_spawn_file_actions_addclosefrom_np", rc);
}

void set_pipe_capacity(int fd, int bytes) noexcept {
  (void)::fcntl(fd, F_SETPIPE_SZ, bytes);
}

}  // namespace platform
