#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/posix/stop_signal_wait.h"
#include "platform/system_error.h"

namespace platform {

WakeupEvent::WakeupEvent() : read_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!read_)
    throw system_error("eventfd");
}

void WakeupEvent::raise() const noexcept {
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter overflow.
  (void)!::write(read_.get(), &one, sizeof one);
}

namespace {

// `signals` without those this process ignores. A blocked signal is queued
// even while ignored, so an ignored one must not be blocked and read: it
// would stop a run its parent meant to shield (nohup, a background job).
sigset_t not_ignored(const sigset_t& signals) {
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&signals, signal_number) != 1)
      continue;
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0)
      throw system_error("sigaction " + std::to_string(signal_number));
    if (current.sa_handler != SIG_IGN)
      sigaddset(&wanted, signal_number);
  }
  return wanted;
}

}  // namespace

// The signals stay blocked in every thread and are read from a signalfd.
struct StopSignalWait::Receiver {
  sigset_t signals{};
  UniqueFd fd;
  bool blocked = false;

  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (blocked)
      ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
};

StopSignalWait::StopSignalWait(const sigset_t& signals) : receiver_(std::make_unique<Receiver>()) {
  receiver_->signals = not_ignored(signals);
  receiver_->fd = UniqueFd(::signalfd(-1, &receiver_->signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!receiver_->fd)
    throw system_error("signalfd");
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &receiver_->signals, nullptr); rc != 0)
    throw system_error("pthread_sigmask", rc);
  receiver_->blocked = true;
}

StopSignalWait::~StopSignalWait() = default;

void StopSignalWait::receive_on_this_thread() const {}

int StopSignalWait::fd() const {
  return receiver_->fd.get();
}

ReceivedSignal StopSignalWait::take() const noexcept {
  signalfd_siginfo info{};
  if (::read(receiver_->fd.get(), &info, sizeof info) != sizeof info)
    return {};
  // Only kill() and sigqueue() name a sender; the kernel's own codes are positive.
  const bool sent = info.ssi_code == SI_USER || info.ssi_code == SI_QUEUE;
  return {static_cast<int>(info.ssi_signo), sent ? static_cast<ProcessId>(info.ssi_pid) : 0};
}

// A sent signal stays pending for the process until read from the
// signalfd: nothing is ever on its way.
void StopSignalWait::await_delivery() const noexcept {}

}  // namespace platform
