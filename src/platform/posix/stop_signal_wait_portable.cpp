#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/stop_signal_wait.h"
#include "platform/system_error.h"

namespace platform {
namespace {

// Both ends close-on-exec and non-blocking: a full pipe must never stall a
// signal handler, and a raised event is never read, so it stays readable.
// Made before any other thread exists, so no child can inherit an end
// between pipe() and fcntl().
void make_self_pipe(UniqueFd& read, UniqueFd& write) {
  int fds[2];
  if (::pipe(fds) != 0)
    throw system_error("pipe");
  read = UniqueFd(fds[0]);
  write = UniqueFd(fds[1]);
  for (const UniqueFd* end : {&read, &write}) {
    const int flags = ::fcntl(end->get(), F_GETFL);
    if (flags < 0 || ::fcntl(end->get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(end->get(), F_SETFD, FD_CLOEXEC) != 0)
      throw system_error("fcntl self-pipe");
  }
}

// The write end the handler uses; -1 while no StopSignalWait is alive.
std::atomic<int> g_signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// Handlers between taking a signal and writing it to the pipe.
std::atomic<int> g_forwarding{0};

// What the handler writes for one signal: smaller than PIPE_BUF, so that
// each arrives whole.
struct ForwardedSignal {
  int number;
  pid_t sender;
};

extern "C" void forward_signal(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  g_forwarding.fetch_add(1);
  // Only kill() and sigqueue() name a sender.
  const bool sent = info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE);
  const ForwardedSignal forwarded{signal_number, sent ? info->si_pid : 0};
  (void)!::write(g_signal_pipe.load(), &forwarded, sizeof forwarded);
  g_forwarding.fetch_sub(1);
  errno = saved_errno;
}

}  // namespace

WakeupEvent::WakeupEvent() {
  make_self_pipe(read_, write_);
}

void WakeupEvent::raise() const noexcept {
  const char one = 1;
  // A full pipe is readable already, which is all a raise promises.
  (void)!::write(write_.get(), &one, 1);
}

// A self-pipe: a handler writes each signal's number into it. The signals
// are blocked in the creating thread (and every thread it starts), and
// unblocked only on the thread that polls the pipe, so the handler never
// interrupts other work.
struct StopSignalWait::Receiver {
  sigset_t signals{};
  UniqueFd read;
  UniqueFd write;
  bool blocked = false;
  std::vector<std::pair<int, struct sigaction>> previous;  // installed over these

  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Undoes whatever the constructor got to, also when it failed part way.
  ~Receiver() {
    for (const auto& [signal_number, action] : previous)
      ::sigaction(signal_number, &action, nullptr);
    g_signal_pipe.store(-1);
    if (blocked)
      ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }

  // Sends `signal_number` to the pipe; false when it is ignored, by the
  // parent's choice (nohup, a background job), and stays so.
  bool forward(int signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0)
      throw system_error("sigaction " + std::to_string(signal_number));
    if (current.sa_handler == SIG_IGN)
      return false;
    struct sigaction forwarding {};
    forwarding.sa_sigaction = forward_signal;
    forwarding.sa_flags = SA_RESTART | SA_SIGINFO;
    sigfillset(&forwarding.sa_mask);
    if (::sigaction(signal_number, &forwarding, nullptr) != 0)
      throw system_error("sigaction " + std::to_string(signal_number));
    previous.emplace_back(signal_number, current);
    return true;
  }
};

StopSignalWait::StopSignalWait(const sigset_t& signals) : receiver_(std::make_unique<Receiver>()) {
  Receiver& receiver = *receiver_;
  make_self_pipe(receiver.read, receiver.write);
  g_signal_pipe.store(receiver.write.get());
  // A handler that runs before the mask is set, on this thread, only
  // writes to the pipe as it would on the watcher's.
  sigemptyset(&receiver.signals);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&signals, signal_number) == 1 && receiver.forward(signal_number))
      sigaddset(&receiver.signals, signal_number);
  }
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &receiver.signals, nullptr); rc != 0)
    throw system_error("pthread_sigmask", rc);
  receiver.blocked = true;
}

StopSignalWait::~StopSignalWait() = default;

void StopSignalWait::receive_on_this_thread() const {
  if (const int rc = ::pthread_sigmask(SIG_UNBLOCK, &receiver_->signals, nullptr); rc != 0)
    throw system_error("pthread_sigmask", rc);
}

int StopSignalWait::fd() const {
  return receiver_->read.get();
}

ReceivedSignal StopSignalWait::take() const noexcept {
  ForwardedSignal forwarded{};
  if (::read(receiver_->read.get(), &forwarded, sizeof forwarded) != sizeof forwarded)
    return {};
  return {forwarded.number, forwarded.sender};
}

// A sent signal waits, pending, until the polling thread's handler takes
// it; sigpending shows it here meanwhile, as it is blocked on this thread.
void StopSignalWait::await_delivery() const noexcept {
  constexpr int kChecks = 100;  // 10 ms apart: a watcher that stopped is not waited for long
  for (int check = 0; check < kChecks; ++check) {
    sigset_t pending;
    bool on_its_way = g_forwarding.load() != 0;
    if (::sigpending(&pending) == 0) {
      for (int signal_number = 1; signal_number < NSIG && !on_its_way; ++signal_number)
        on_its_way = sigismember(&receiver_->signals, signal_number) == 1 &&
                     sigismember(&pending, signal_number) == 1;
    }
    if (!on_its_way)
      return;
    pollfd readable{receiver_->read.get(), POLLIN, 0};
    (void)::poll(&readable, 1, 10);
  }
}

}  // namespace platform
