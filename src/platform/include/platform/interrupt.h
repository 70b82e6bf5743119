#pragma once
// Stopping a run cleanly when the user or the system asks. Each system's
// watcher takes the requests to stop (POSIX: every signal that would end the
// process but for the faults it raises itself; Windows: the console's
// control events) instead of letting them kill the process. The first is
// recorded for everyone to see (interrupt_signal(), and an event that the
// child supervision waits on), so that work in progress can wind down
// through its own destructors; a second one ends the process at once, after
// the emergency actions registered with OnHardStop (stopping child processes,
// removing temporary directories) have run.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/process_id.h"

namespace platform {

/// Thrown by work that an interrupt stopped, or refused to start after one.
class Interrupted : public std::runtime_error {
 public:
  /// "interrupted by SIGNAME" for the stop signal `signal_number`, or, when
  /// `output_error` (an errno value) is given, "interrupted: writing to
  /// standard output failed (REASON)".
  explicit Interrupted(int signal_number, int output_error = 0);
  /// The stop signal that was received.
  int signal_number() const { return signal_; }

 private:
  int signal_;
};

/// The first stop signal received while an InterruptWatcher was alive, or 0.
int interrupt_signal();

/// Throws Interrupted when a stop signal has been received; otherwise nothing.
void throw_if_interrupted();

/// The Interrupted exception for the stop received so far (signal or broken
/// output). Call it only once interrupt_signal() is not 0.
Interrupted current_interruption();

/// Stops the run as a stop signal does, because writing this process's
/// standard output failed with `error_number` (EPIPE, ENOSPC, EBADF, ...):
/// from then on interrupt_signal() reports SIGPIPE, as if the write had
/// raised it, and output_error() the error. The first stop wins; a stop
/// signal received before keeps its place. Never throws.
void stop_for_output_error(int error_number);

/// The stop number that interrupt_signal() reports for a broken standard
/// output: SIGPIPE's number, also where the platform has no such signal.
inline constexpr int kOutputErrorSignal = 13;

/// The error with which standard output failed, when that stopped the run;
/// otherwise 0.
int output_error();

/// SIGNAME for a signal number ("SIGINT"), or "signal N" when it has no name.
std::string signal_name(int signal_number);

/// An emergency action for a second stop signal, registered for the lifetime
/// of this object. Actions run on the watcher thread, newest first, just
/// before the process ends; they must not take locks and must not throw.
/// Destruction waits for a running action to finish, so the action may use
/// whatever its owner keeps alive until then.
class OnHardStop {
 public:
  /// Registers `action`. Throws std::bad_alloc only.
  explicit OnHardStop(std::function<void()> action);
  OnHardStop(const OnHardStop&) = delete;
  OnHardStop& operator=(const OnHardStop&) = delete;
  ~OnHardStop();

 private:
  std::function<void()> action_;
};

/// Where the sender of a signal from a child's run was placed.
enum class SenderPlace {
  child,             ///< the child itself
  started_by_child,  ///< a process of its group or its tree, found alive, a zombie or reaped here
  /// Gone before it could be looked at, while the run was in flight: taken
  /// for one of the run's (see ChildSignalWatch for when it is not).
  presumed,
};

/// A stop signal that a child process, or a process it started, sent to this
/// process.
struct SignalFromChild {
  int signal_number = 0;
  ProcessId sender = 0;
  SenderPlace place = SenderPlace::child;
};

/// What this process says on stderr about a stop request, given its signal's
/// name (signal_name()): each returns the whole text written. Both run on
/// the watcher's thread, must not be null and must not throw but
/// std::bad_alloc.
struct StopNotices {
  /// On the first: the stop is recorded and the run winds down.
  std::string (*stopping)(std::string_view signal_name);
  /// On a second: the process ends at once, after the OnHardStop actions.
  std::string (*ended_at_once)(std::string_view signal_name);
};

/// While alive, the stop requests are taken by this system's watcher
/// instead of ending the process (POSIX: the stop signals are blocked in the
/// creating thread, and so in every thread it starts afterwards, and read by
/// a watcher thread; those of a child's run go to its watch). The first
/// records the stop and says so on stderr (StopNotices::stopping; the same
/// signal from the same process within a second counts once: timeout(1)
/// sends to the process and to its group); a second runs the OnHardStop
/// actions, says so on stderr (StopNotices::ended_at_once) and ends the
/// process with status 128 + signal. Create it before any other thread. At most one may exist at a
/// time.
class InterruptWatcher {
 public:
  /// Starts watching, saying each stop as `notices` word it. Throws
  /// std::system_error naming the failed call, or a thread error; the stop
  /// requests then keep their previous handling.
  explicit InterruptWatcher(StopNotices notices);
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  /// Stops the watcher and restores the previous handling. A stop that was
  /// received is still reported by interrupt_signal().
  ~InterruptWatcher();

 private:
  struct Watch;  // what this platform receives the stop requests with
  std::unique_ptr<Watch> watch_;
};

}  // namespace platform
