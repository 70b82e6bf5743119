#pragma once
// Owns one file descriptor and closes it exactly once.

#include <unistd.h>

#include "platform/unique_resource.h"

namespace platform {

/// The rules for a file descriptor: -1 (any negative number) means none.
struct FdTraits {
  using Value = int;
  static constexpr int none() { return -1; }
  static bool valid(int fd) { return fd >= 0; }
  static void close(int fd) { ::close(fd); }
};

/// Owner of a file descriptor (POSIX, or the C runtime's on Windows).
using UniqueFd = UniqueResource<FdTraits>;

}  // namespace platform
