#pragma once
// Writes to a pipe whose reader is gone: an error to handle, not the end of
// the process.

namespace platform {

/// Makes a write to a pipe or socket without a reader fail with an error
/// (EPIPE) instead of ending the process. Throws std::system_error naming
/// "signal SIGPIPE".
void ignore_broken_pipe();

}  // namespace platform
