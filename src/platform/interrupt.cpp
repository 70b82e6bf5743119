#include "platform/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fd_io.h"
#include "platform/signal_names.h"
#include "platform/stop_signal_wait.h"
#include "platform/system_error.h"

namespace platform {
namespace {

std::atomic<int> g_signal{0};
static_assert(SIGPIPE == kOutputErrorSignal);

// Why standard output failed; it counts only while g_signal is SIGPIPE, which
// no signal can set (SIGPIPE is not watched), so only a broken output does.
std::atomic<int> g_output_error{0};

// Raised once a stop signal has arrived. It lives as long as the process:
// run_child may poll it on any thread, so it must never be closed under them.
std::atomic<const WakeupEvent*> g_interrupt_event{nullptr};

std::mutex g_actions_mutex;
std::vector<const std::function<void()>*> g_actions;  // guarded by g_actions_mutex

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

const WakeupEvent* interrupt_event() {
  static const WakeupEvent event;
  return &event;
}

// Unbuffered, in one go where possible, so that it shows before the
// process ends.
void write_to_stderr(std::string_view text) {
  try {
    write_all(STDERR_FILENO, text, "stderr");
  } catch (const std::system_error&) {
    // Nowhere left to say it.
  }
}

// A second stop signal: the user wants out now. Children and temporary
// directories are dealt with by their registered actions; nothing else runs.
[[noreturn]] void stop_at_once(int signal_number) {
  std::lock_guard lock(g_actions_mutex);
  for (auto action = g_actions.rbegin(); action != g_actions.rend(); ++action) (**action)();
  write_to_stderr("\nerror: " + signal_name(signal_number) +
                  " again: stopped at once; the report is incomplete\n");
  ::_exit(128 + signal_number);
}

}  // namespace

Interrupted::Interrupted(int signal_number, int output_error)
    : std::runtime_error(output_error != 0 ? "interrupted: writing to standard output failed (" +
                                                 std::generic_category().message(output_error) + ")"
                                           : "interrupted by " + signal_name(signal_number)),
      signal_(signal_number) {}

int interrupt_signal() {
  return g_signal.load();
}

void throw_if_interrupted() {
  if (interrupt_signal() != 0)
    throw current_interruption();
}

Interrupted current_interruption() {
  return Interrupted(interrupt_signal(), output_error());
}

void stop_for_output_error(int error_number) {
  g_output_error.store(error_number);
  int none = 0;
  if (!g_signal.compare_exchange_strong(none, SIGPIPE))
    return;
  if (const WakeupEvent* event = g_interrupt_event.load())
    event->raise();
}

int output_error() {
  return g_signal.load() == SIGPIPE ? g_output_error.load() : 0;
}

int interrupt_fd() {
  const WakeupEvent* event = g_interrupt_event.load();
  return event != nullptr ? event->fd() : -1;
}

std::string signal_name(int signal_number) {
  if (const char* name = signal_abbreviation(signal_number))
    return std::string("SIG") + name;
  return "signal " + std::to_string(signal_number);
}

OnHardStop::OnHardStop(std::function<void()> action) : action_(std::move(action)) {
  std::lock_guard lock(g_actions_mutex);
  g_actions.push_back(&action_);
}

OnHardStop::~OnHardStop() {
  std::lock_guard lock(g_actions_mutex);
  g_actions.erase(std::find(g_actions.begin(), g_actions.end(), &action_));
}

// The watcher thread and the two descriptors it polls.
struct InterruptWatcher::Watch {
  WakeupEvent quit;                        // tells the watcher to end
  StopSignalWait signals{stop_signals()};  // the three stop signals
  std::thread thread;

  void run();
};

InterruptWatcher::InterruptWatcher() : watch_(std::make_unique<Watch>()) {
  g_interrupt_event.store(interrupt_event());
  watch_->thread = std::thread([watch = watch_.get()] { watch->run(); });
}

InterruptWatcher::~InterruptWatcher() {
  watch_->quit.raise();
  watch_->thread.join();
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
    const int signal_number = signals.take();
    if (signal_number == 0)
      continue;
    int none = 0;
    if (!g_signal.compare_exchange_strong(none, signal_number))
      stop_at_once(signal_number);
    write_to_stderr("\n" + signal_name(signal_number) +
                    ": stopping once the running cases have cleaned up; send it again to stop "
                    "at once\n");
    g_interrupt_event.load()->raise();
  }
}

}  // namespace platform
