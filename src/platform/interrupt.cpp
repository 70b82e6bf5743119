#include "platform/interrupt.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/detail/interrupt_backend.h"
#include "platform/fd_io.h"

namespace platform {
namespace {

std::atomic<int> g_signal{0};

// Why standard output failed; it counts only while g_signal is
// kOutputErrorSignal, which no stop request sets (SIGPIPE is not watched),
// so only a broken output does.
std::atomic<int> g_output_error{0};

// What the stops are said as: set by the watcher before it starts, read
// by the threads that record the stops.
std::atomic<std::string (*)(std::string_view)> g_stopping{nullptr};
std::atomic<std::string (*)(std::string_view)> g_ended_at_once{nullptr};

std::mutex g_actions_mutex;
std::vector<const std::function<void()>*> g_actions;  // guarded by g_actions_mutex

// Unbuffered, in one go where possible, so that it shows before the
// process ends.
void write_to_stderr(std::string_view text) {
  try {
    write_all(STDERR_FILENO, text, "stderr");
  } catch (const std::system_error&) {
    // Nowhere left to say it.
  }
}

// A second stop: the user wants out now. Children and temporary directories
// are dealt with by their registered actions; nothing else runs.
[[noreturn]] void stop_at_once(int signal_number) {
  std::lock_guard lock(g_actions_mutex);
  for (auto action = g_actions.rbegin(); action != g_actions.rend(); ++action) (**action)();
  if (const auto notice = g_ended_at_once.load())
    write_to_stderr(notice(signal_name(signal_number)));
  ::_exit(128 + signal_number);
}

}  // namespace

namespace detail {

void use_stop_notices(StopNotices notices) noexcept {
  g_stopping.store(notices.stopping);
  g_ended_at_once.store(notices.ended_at_once);
}

void record_stop(int signal_number) {
  int none = 0;
  if (!g_signal.compare_exchange_strong(none, signal_number))
    stop_at_once(signal_number);
  if (const auto notice = g_stopping.load())
    write_to_stderr(notice(signal_name(signal_number)));
  raise_interrupt_event();
}

}  // namespace detail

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
  if (g_signal.compare_exchange_strong(none, kOutputErrorSignal))
    detail::raise_interrupt_event();
}

int output_error() {
  return g_signal.load() == kOutputErrorSignal ? g_output_error.load() : 0;
}

OnHardStop::OnHardStop(std::function<void()> action) : action_(std::move(action)) {
  std::lock_guard lock(g_actions_mutex);
  g_actions.push_back(&action_);
}

OnHardStop::~OnHardStop() {
  std::lock_guard lock(g_actions_mutex);
  g_actions.erase(std::find(g_actions.begin(), g_actions.end(), &action_));
}

}  // namespace platform
