#pragma once
// What a finished child process left running: the processes it started that
// outlived it, in its process group or out of it (setsid, setpgid). This
// process adopts them (process_start.h), finds them among its own children
// and stops them. Children that run_child has started and not yet reaped are
// registered as runs in flight and are never taken for leftovers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/process_id.h"
#include "platform/subprocess.h"

namespace platform {

/// A child of this process registered as a run in flight from its start
/// until it has been reaped: while any run is in flight, no leftover is
/// stopped, so that one run's clean-up never takes another run's processes.
class InFlightChild {
 public:
  /// Calls `start`, which starts a child and returns its id (or throws),
  /// under the registry's lock, and registers the id. An exception from
  /// `start` passes through with nothing registered.
  explicit InFlightChild(const std::function<ProcessId()>& start);
  InFlightChild(const InFlightChild&) = delete;
  InFlightChild& operator=(const InFlightChild&) = delete;
  /// Unregisters the child; call it only once the child has been reaped.
  ~InFlightChild();

  ProcessId pid() const { return pid_; }

 private:
  ProcessId pid_;
};

/// Records that the calling thread starts child processes: the sweep for
/// leftovers reads the children of such threads and of the main thread
/// only, so that its cost does not grow with threads that start none.
/// Throws std::bad_alloc only.
void note_spawning_thread();

/// `pid` and the processes it descends from, nearest first, as far as this
/// system lets them be found (up to, not including, process 1); where it
/// keeps no such record, `pid` alone. Empty when `pid` cannot be looked at
/// (it is gone). Throws std::bad_alloc only.
std::vector<ProcessId> lineage_of(ProcessId pid);

/// For a stop at once: SIGKILL to every descendant of this process, found
/// through the children each process lists; no waiting, no reaping. For an
/// emergency just before the process ends. Never throws.
void kill_descendants_now() noexcept;

/// Sends `signal_number` to every process of `child`'s tree (`child`, a
/// child of this process not yet reaped, aside) outside process group
/// `group`: its descendants and, while `child` is the only run in flight,
/// the processes this process adopted and their descendants, the orphans of
/// its tree. Each is signalled through a pidfd, so that a reused pid is
/// never reached. Returns how many were signalled, not counting those found
/// gone; 0 where descendants cannot be found (without /proc's lists of
/// children). Throws std::bad_alloc only.
std::size_t signal_tree_outside_group(ProcessId child, ProcessId group, int signal_number);

/// Stops every process this process has adopted (the orphans of its
/// descendants) and everything they started, unless a run is in flight
/// (then they are left to the last run to end): SIGTERM to each, SIGKILL to
/// those still alive after `grace` (at once when a stop signal arrives,
/// interrupt.h), until none is left; each adopted one is reaped. Counts (as
/// Escapees::stopped) the ones that were alive and not in process group
/// `group`. Where orphans are not adopted nothing can be found, and the
/// result says so. A process that cannot be looked at or signalled is taken
/// as gone. Throws std::bad_alloc
/// only.
Escapees stop_leftovers(ProcessId group, std::chrono::milliseconds grace);

}  // namespace platform
