#pragma once
// What the POSIX interrupt watcher offers beside the shared stop state: the
// descriptor to poll for a stop, the signals it takes, and the watch that
// keeps a child's own stop signals from stopping the run.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/interrupt.h"
#include "platform/process_id.h"

namespace platform {

/// A descriptor that becomes readable, and stays so, once a stop signal has
/// been received; for poll() alongside other descriptors. -1 while no
/// InterruptWatcher is alive.
int interrupt_fd();

/// While alive, the stop signals that one child process, a member of its
/// process group or a process descended from it (where the system tells
/// descent) sends to this process do not stop the work: they are recorded
/// here. A descendant of this process that no such watch claims (an orphan
/// this process adopted, alive, a zombie or reaped here) counts as the
/// oldest watch's. A sender that is gone before it can be looked at cannot
/// be placed: while any watch is alive it is taken for the oldest watch's
/// run (SenderPlace::presumed), unless it was seen alive outside every run
/// before; a second such signal for the same watch is taken for a stop
/// from outside, so that a user's repeated stop still stops. Signals
/// without a sending process (from the terminal or the kernel), signals
/// this process sends itself, and any while no InterruptWatcher is alive,
/// are not judged here.
class ChildSignalWatch {
 public:
  /// Calls `start`, which starts the child and returns its id (or throws),
  /// so that no signal is judged between the start and the watch. An
  /// exception from `start` passes through; std::system_error ("eventfd",
  /// "pipe") when the watch cannot be made.
  explicit ChildSignalWatch(const std::function<ProcessId()>& start);
  ChildSignalWatch(const ChildSignalWatch&) = delete;
  ChildSignalWatch& operator=(const ChildSignalWatch&) = delete;
  ~ChildSignalWatch();

  /// A descriptor that turns readable once a signal has been recorded.
  int fd() const;
  /// The first signal recorded, once every signal sent to this process
  /// before the call has been judged; none when the child's run sent none.
  /// Never throws.
  std::optional<SignalFromChild> first_sent() const;

  struct Record;  // what the watcher records for this watch

 private:
  std::unique_ptr<Record> record_;
};

/// Records that this process reaped `pid`, an orphan of a child's run it had
/// adopted, so that a signal it sent and is still to be judged is placed in
/// that run (SenderPlace::started_by_child). Keeps the latest few thousand.
/// Never throws.
void note_reaped_descendant(ProcessId pid) noexcept;

/// The stop signals InterruptWatcher takes: every signal whose default
/// action ends the process, but for SIGKILL, SIGPIPE (which the runner
/// ignores) and those that report a fault of the process itself (SIGSEGV,
/// SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS). Never fails.
std::vector<int> stop_signal_numbers();

}  // namespace platform
