#pragma once
// Reading a descriptor to its end and writing all of a buffer: the two loops
// that every program here needs, with errors that name what was read or
// written.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace platform {

/// Writes all of `bytes` to `fd`, going on after short writes and
/// interruptions. Throws std::system_error ("write WHAT: reason").
void write_all(int fd, std::string_view bytes, std::string_view what);

/// Reads `fd` until its end, going on after interruptions. Throws
/// InputTooLarge (input_limit.h) naming `what` and `limit` when there is more
/// than `limit` bytes (one byte past it is read to know), or
/// std::system_error ("read WHAT: reason").
std::string read_to_end(int fd, std::string_view what,
                        std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

}  // namespace platform
