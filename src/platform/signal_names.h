#pragma once
// The short names of signals, as the C library of this platform knows them.

namespace platform {

/// The signal's name without its "SIG" prefix ("INT" for SIGINT), or
/// nullptr when `signal_number` has no name here. Never fails.
const char* signal_abbreviation(int signal_number);

}  // namespace platform
