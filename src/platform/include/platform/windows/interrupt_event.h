#pragma once
// Windows builds only: the stop event that run_child waits on beside its
// child, the counterpart of interrupt_fd() (posix/signal_watch.h).

#include <windows.h>

namespace platform {

/// A manual-reset event that is set, and stays so, once a stop (a console
/// control event, or a broken standard output) has been received. It lives
/// as long as the process. Throws std::system_error ("CreateEventW") when
/// it cannot be made.
HANDLE interrupt_event();

}  // namespace platform
