#pragma once
// An exclusive advisory lock on an open file, released when the file is
// closed: the building block of kiv's lock between its own runs.

#include <filesystem>

namespace platform {

/// What one attempt to lock a file came to.
enum class LockAttempt { taken, held_elsewhere };

/// Tries once, without waiting, to lock the file open on `fd` (named `path`
/// in messages) exclusively; the lock lasts until the descriptor is closed.
/// held_elsewhere when another open file description holds it. Throws
/// std::system_error naming "flock PATH" (on Windows "LockFileEx PATH").
LockAttempt try_lock_exclusively(int fd, const std::filesystem::path& path);

}  // namespace platform
