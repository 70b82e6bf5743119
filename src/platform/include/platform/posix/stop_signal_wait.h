#pragma once
// The two descriptors the interrupt watcher polls: the stop signals as they
// arrive (Linux: a signalfd; elsewhere a self-pipe written by a handler),
// and a wake-up event that stays readable once raised (Linux: an eventfd;
// elsewhere a pipe).

#include <signal.h>

#include <memory>

#include "platform/process_id.h"
#include "platform/unique_fd.h"

namespace platform {

/// An event one thread raises and others poll for: readable from the first
/// raise on, for good.
class WakeupEvent {
 public:
  /// Creates it close-on-exec. Throws std::system_error naming the call
  /// ("eventfd", "pipe") when it cannot.
  WakeupEvent();
  /// The descriptor to poll for POLLIN.
  int fd() const { return read_.get(); }
  /// Makes fd() readable. Async-signal-safe; never fails short of a full
  /// counter or pipe, which leaves it readable anyway.
  void raise() const noexcept;

 private:
  UniqueFd read_;
  UniqueFd write_;  // the same as read_ where one descriptor does both
};

/// A signal as it arrived: its number and, when a process sent it (kill,
/// sigqueue), the sender's id; 0 for one the system raised (SIGXFSZ on a
/// write past the file size limit) or where the sender is not told.
struct ReceivedSignal {
  int number = 0;
  ProcessId sender = 0;
};

/// Receives `signals` through a descriptor instead of their usual handling
/// while alive. Create it on the thread that will start the others, before
/// them: the signals are blocked there and so in every thread started
/// afterwards. Only one may exist at a time. A signal this process ignores
/// stays ignored.
class StopSignalWait {
 public:
  /// Starts receiving. Throws std::system_error naming the failed call; the
  /// signals then keep their previous handling.
  explicit StopSignalWait(const sigset_t& signals);
  StopSignalWait(const StopSignalWait&) = delete;
  StopSignalWait& operator=(const StopSignalWait&) = delete;
  /// Restores the signals' previous handling and unblocks them on the
  /// creating thread. Call it there, once no thread polls fd() any more.
  ~StopSignalWait();

  /// Call first on the thread that polls fd(): where a handler receives the
  /// signals, they are unblocked on that thread alone. Throws
  /// std::system_error ("pthread_sigmask").
  void receive_on_this_thread() const;
  /// The descriptor to poll for POLLIN.
  int fd() const;
  /// The next signal that arrived, or number 0 when none is waiting (or it
  /// cannot be read). Never throws.
  ReceivedSignal take() const noexcept;
  /// Returns once every signal sent to this process before the call can be
  /// read with take(): where a handler receives them on the polling thread,
  /// it waits (at most about a second) until none is still on its way there.
  /// Never throws.
  void await_delivery() const noexcept;

 private:
  struct Receiver;  // what this platform receives the signals with
  std::unique_ptr<Receiver> receiver_;
};

}  // namespace platform
