#pragma once
// The short names of signals, as this system knows them (POSIX: its C
// library; Windows: the C runtime's few, and SIGPIPE for a broken output).

namespace platform {

/// The signal's name without its "SIG" prefix ("INT" for SIGINT), or
/// nullptr when `signal_number` has no name here. Never fails.
const char* signal_abbreviation(int signal_number);

}  // namespace platform
