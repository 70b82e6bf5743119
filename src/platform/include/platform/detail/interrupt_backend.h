#pragma once
// What the shared stop state (interrupt.cpp) and each system's watcher
// (posix/interrupt.cpp, windows/interrupt.cpp) ask of each other: the
// watcher reports each stop request it receives; the state decides what it
// means and has the watcher's event raised for those who wait on it.

#include "platform/interrupt.h"

namespace platform::detail {

/// Makes record_stop say each stop as `notices` word it; called by each
/// system's InterruptWatcher before it watches. Never throws.
void use_stop_notices(StopNotices notices) noexcept;

/// The stop rule for one stop request (`signal_number`) that reached the
/// process: the first stop is recorded (interrupt_signal()), said on stderr
/// (use_stop_notices)
/// and raised as the interrupt event; any later one runs the OnHardStop
/// actions and ends the process with 128 + `signal_number`. Never throws.
void record_stop(int signal_number);

/// Defined by each system: sets the event that waits on a stop (a readable
/// descriptor, a set Windows event), where it exists. Never throws.
void raise_interrupt_event() noexcept;

}  // namespace platform::detail
