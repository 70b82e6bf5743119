#pragma once
// The descriptors a child is started with: pipes no other child can
// inherit, and nothing beyond the standard three reaching the child.
// Linux makes both atomic (pipe2, closefrom in posix_spawn); elsewhere a
// pipe gets close-on-exec just after it is made, with spawns held off
// meanwhile, and the descriptors to close are looked up before the spawn.

#include <spawn.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/unique_fd.h"

namespace platform {

/// The read and write ends of a new pipe, both close-on-exec for every
/// child this layer starts. Throws std::system_error naming the call
/// ("pipe2", or "pipe" / "fcntl FD_CLOEXEC").
std::pair<UniqueFd, UniqueFd> make_cloexec_pipe();

/// Held across a spawn: no pipe is part-way made meanwhile. Holds nothing
/// where pipes are close-on-exec from their creation. Never throws.
std::shared_lock<std::shared_mutex> hold_off_pipe_creation();

/// Adds to `actions` the closing of every descriptor from `lowest` up.
/// Throws std::system_error naming the posix_spawn call that refused.
void add_close_from(posix_spawn_file_actions_t& actions, int lowest);

/// Asks for a pipe buffer of `bytes` behind `fd` where the system allows
/// it. The result is deliberately ignored: a refusal (e.g. over the
/// per-user pipe limit) only leaves the default size. Never fails.
void set_pipe_capacity(int fd, int bytes) noexcept;

}  // namespace platform
