#pragma once
// Input larger than its reader allows: the exception readers throw, and the
// limit as people read it.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace platform {

/// Thrown when input is larger than its reader allows; what() names the
/// input and the limit.
class InputTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// `bytes` as people read a size limit: "64 KiB", "16 MiB", "100 bytes". Never fails.
std::string describe_size(std::size_t bytes);

}  // namespace platform
