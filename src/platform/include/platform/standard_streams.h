#pragma once
// The standard streams of a program whose output is a contract: bytes as
// written, and a reader that has gone away an error to handle rather than
// the end of the process.

namespace platform {

/// Makes writes to the standard streams carry exactly the bytes written (no
/// line-ending translation) and makes a write to a pipe or socket without a
/// reader fail with an error (EPIPE) instead of ending the process. Throws
/// std::system_error naming the failed call ("signal SIGPIPE", or
/// "_setmode stdout" and the like on Windows).
void prepare_standard_streams();

/// True when standard output is a terminal (for colour and live progress);
/// false for a file, a pipe, a closed stream or when it cannot be told.
/// Never throws.
bool stdout_is_terminal();

}  // namespace platform
