#pragma once
// The registry of runs in flight behind InFlightChild (process_tree.h), for
// the clean-up that must not take a running child's processes.

#include <mutex>

#include "platform/process_id.h"

namespace platform {

/// Locks the registry and returns the lock when no run is in flight, so
/// that none can start while it is held; an empty lock (nothing held) while
/// a run is in flight. Throws std::system_error only if locking fails.
std::unique_lock<std::mutex> lock_registry_when_idle();

/// Locks the registry and returns the lock when `pid` is the only run in
/// flight, so that every other child of this process is an orphan adopted
/// from its tree; an empty lock otherwise. Throws std::system_error only if
/// locking fails.
std::unique_lock<std::mutex> lock_registry_when_only(ProcessId pid);

}  // namespace platform
