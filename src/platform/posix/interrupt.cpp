#include "platform/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/detail/interrupt_backend.h"
#include "platform/detail/signal_names.h"
#include "platform/posix/process_tree.h"
#include "platform/posix/signal_watch.h"
#include "platform/posix/stop_signal_wait.h"
#include "platform/system_error.h"

namespace platform {
namespace {

static_assert(SIGPIPE == kOutputErrorSignal);

// Raised once a stop signal has arrived. It lives as long as the process:
// run_child may poll it on any thread, so it must never be closed under them.
std::atomic<const WakeupEvent*> g_interrupt_event{nullptr};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : stop_signal_numbers()) sigaddset(&set, signal_number);
  return set;
}

const WakeupEvent* interrupt_event() {
  static const WakeupEvent event;
  return &event;
}

// Judging signals: the watcher and ChildSignalWatch::first_sent take them
// from the same descriptor, one at a time, and the list of watches changes
// only in between, so a child's signal is never judged without its watch.
std::mutex g_judge_mutex;
std::vector<ChildSignalWatch::Record*> g_child_watches;  // guarded by g_judge_mutex
const StopSignalWait* g_signals = nullptr;               // guarded by g_judge_mutex

}  // namespace

void detail::raise_interrupt_event() noexcept {
  if (const WakeupEvent* event = g_interrupt_event.load())
    event->raise();
}

int interrupt_fd() {
  const WakeupEvent* event = g_interrupt_event.load();
  return event != nullptr ? event->fd() : -1;
}

std::string signal_name(int signal_number) {
#ifdef SIGRTMIN
  // The C library names the real-time signals by their place after SIGRTMIN.
  if (signal_number > SIGRTMIN && signal_number <= SIGRTMAX)
    return "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
  if (signal_number == SIGRTMIN)
    return "SIGRTMIN";
#endif
  if (const char* name = signal_abbreviation(signal_number))
    return std::string("SIG") + name;
  return "signal " + std::to_string(signal_number);
}

struct ChildSignalWatch::Record {
  ProcessId child = 0;
  WakeupEvent sent_event;
  std::optional<SignalFromChild> first;  // guarded by g_judge_mutex
  int presumed =
      0;  // signals from senders gone before they were looked at; guarded by g_judge_mutex
};

namespace {

bool contains(const std::vector<ProcessId>& pids, ProcessId pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The latest `N` process ids recorded, the oldest overwritten first.
template <std::size_t N>
class RecentPids {
 public:
  void add(ProcessId pid) { pids_[next_++ % N] = pid; }
  bool contains(ProcessId pid) const {
    return pid > 0 && std::find(pids_.begin(), pids_.end(), pid) != pids_.end();
  }

 private:
  std::array<ProcessId, N> pids_{};
  std::size_t next_ = 0;
};

// Orphans of a child's run that this process reaped, whose signals may
// still be waiting to be judged; guarded by g_judge_mutex.
RecentPids<4096> g_reaped_orphans;
// Senders seen alive outside every run: should one be gone when it sends
// again (timeout(1) sends twice, then exits), it is still no run's.
// Guarded by g_judge_mutex.
RecentPids<64> g_seen_outside;

// The watch of the run a signal's sender belongs to, and how it was placed
// there; no watch for a sender outside every run.
struct Placement {
  ChildSignalWatch::Record* watch = nullptr;
  SenderPlace place = SenderPlace::child;
};

// Where `sender` belongs: the child itself, a member of its process group,
// or a descendant of it; failing those, a descendant of this process, which
// only a child's run can start, or an orphan of one this process reaped. A
// sender that is gone already cannot be looked at: it is taken for the
// oldest run's, unless it was seen outside before. Call with g_judge_mutex
// held.
Placement place_of(ProcessId sender) {
  const ProcessId self = ::getpid();
  if (sender <= 0 || sender == self || g_child_watches.empty())
    return {};
  ChildSignalWatch::Record* const oldest = g_child_watches.front();
  for (ChildSignalWatch::Record* watch : g_child_watches) {
    if (watch->child == sender)
      return {watch, SenderPlace::child};
  }
  const std::vector<ProcessId> lineage = lineage_of(sender);
  const ProcessId group = lineage.empty() ? -1 : ::getpgid(sender);
  // One found that is gone by the time its group is asked for (it was being
  // reaped) is gone all the same.
  if (lineage.empty() || (group < 0 && errno == ESRCH)) {
    if (g_reaped_orphans.contains(sender))
      return {oldest, SenderPlace::started_by_child};
    if (g_seen_outside.contains(sender))
      return {};
    return {oldest, SenderPlace::presumed};
  }
  for (ChildSignalWatch::Record* watch : g_child_watches) {
    if (watch->child == group || contains(lineage, watch->child))
      return {watch, SenderPlace::started_by_child};
  }
  if (contains(lineage, self))
    return {oldest, SenderPlace::started_by_child};
  g_seen_outside.add(sender);
  return {};
}

// The last stop signal acted on and when it came; guarded by g_judge_mutex.
ReceivedSignal g_last_stop;
std::chrono::steady_clock::time_point g_last_stop_at;

// True for the same stop signal from the same process within a second of
// the last: timeout(1) sends its signal to the command and then to its own
// process group, which holds the command, and that is one request, not two.
bool repeats_last_stop(const ReceivedSignal& received) {
  constexpr std::chrono::seconds kSameRequest{1};
  const auto now = std::chrono::steady_clock::now();
  const bool repeat = received.sender != 0 && received.sender == g_last_stop.sender &&
                      received.number == g_last_stop.number && now - g_last_stop_at < kSameRequest;
  g_last_stop = received;
  g_last_stop_at = now;
  return repeat;
}

// Takes the next signal, when one is waiting, and acts on it. False when
// none was. Call with g_judge_mutex held.
bool judge_next(const StopSignalWait& signals) {
  const ReceivedSignal received = signals.take();
  if (received.number == 0)
    return false;
  Placement placed = place_of(received.sender);
  // A second signal in one run from a sender that could not be looked at is
  // taken for a stop from outside: a user whose kill(1) was gone too soon,
  // and whose stop was taken for the run's, sends it again.
  if (placed.place == SenderPlace::presumed && placed.watch != nullptr &&
      placed.watch->presumed++ > 0)
    placed.watch = nullptr;
  if (ChildSignalWatch::Record* watch = placed.watch) {
    if (!watch->first) {
      watch->first = SignalFromChild{
          .signal_number = received.number, .sender = received.sender, .place = placed.place};
      watch->sent_event.raise();
    }
    return true;
  }
  if (!repeats_last_stop(received))
    detail::record_stop(received.number);
  return true;
}

}  // namespace

void note_reaped_descendant(ProcessId pid) noexcept {
  try {
    std::lock_guard lock(g_judge_mutex);
    g_reaped_orphans.add(pid);
  } catch (const std::system_error&) {
    // The mutex could not be locked: the pid is only unknown, as before.
  }
}

std::vector<int> stop_signal_numbers() {
  std::vector<int> numbers{SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                           SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
#ifdef SIGPOLL
  numbers.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
  numbers.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  numbers.push_back(SIGSTKFLT);
#endif
#ifdef SIGLOST
  numbers.push_back(SIGLOST);
#endif
#ifdef SIGEMT
  numbers.push_back(SIGEMT);
#endif
#ifdef SIGRTMIN
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    numbers.push_back(signal_number);
#endif
  return numbers;
}

ChildSignalWatch::ChildSignalWatch(const std::function<ProcessId()>& start)
    : record_(std::make_unique<Record>()) {
  std::lock_guard lock(g_judge_mutex);
  record_->child = start();
  g_child_watches.push_back(record_.get());
}

ChildSignalWatch::~ChildSignalWatch() {
  std::lock_guard lock(g_judge_mutex);
  g_child_watches.erase(std::find(g_child_watches.begin(), g_child_watches.end(), record_.get()));
}

int ChildSignalWatch::fd() const {
  return record_->sent_event.fd();
}

std::optional<SignalFromChild> ChildSignalWatch::first_sent() const {
  std::unique_lock lock(g_judge_mutex);
  if (g_signals != nullptr) {
    const StopSignalWait& signals = *g_signals;
    lock.unlock();
    signals.await_delivery();
    lock.lock();
    while (g_signals != nullptr && judge_next(*g_signals)) {
    }
  }
  return record_->first;
}

// The watcher thread and the two descriptors it polls.
struct InterruptWatcher::Watch {
  WakeupEvent quit;                        // tells the watcher to end
  StopSignalWait signals{stop_signals()};  // the three stop signals
  std::thread thread;

  void run();
};

InterruptWatcher::InterruptWatcher(StopNotices notices) : watch_(std::make_unique<Watch>()) {
  detail::use_stop_notices(notices);
  g_interrupt_event.store(interrupt_event());
  {
    std::lock_guard lock(g_judge_mutex);
    g_signals = &watch_->signals;
  }
  watch_->thread = std::thread([watch = watch_.get()] { watch->run(); });
}

InterruptWatcher::~InterruptWatcher() {
  watch_->quit.raise();
  watch_->thread.join();
  std::lock_guard lock(g_judge_mutex);
  g_signals = nullptr;
}

void InterruptWatcher::Watch::run() {
  try {
    signals.receive_on_this_thread();
  } catch (const std::system_error&) {
    return;  // cannot watch; the signals stay blocked and pending
  }
  pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {quit.fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;  // cannot watch any longer; the signals stay blocked and pending
    }
    if (fds[1].revents != 0)
      return;
    std::lock_guard lock(g_judge_mutex);
    (void)judge_next(signals);
  }
}

}  // namespace platform
