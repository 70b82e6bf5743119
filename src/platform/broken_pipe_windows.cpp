#include "platform/broken_pipe.h"

namespace platform {

// Windows has no such signal: a write to a pipe without a reader fails
// with an error already.
void ignore_broken_pipe() {}

}  // namespace platform
