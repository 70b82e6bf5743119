#pragma once
// Builds the exception for a failed system call, named after the call.

#include <cerrno>
#include <string>
#include <system_error>

namespace platform {

/// A std::system_error for `errno_value` whose text starts with `what`
/// (for example "pipe2" or "open /tmp/x"), followed by ": " and the reason.
inline std::system_error system_error(const std::string& what, int errno_value = errno) {
  return std::system_error(errno_value, std::generic_category(), what);
}

}  // namespace platform
