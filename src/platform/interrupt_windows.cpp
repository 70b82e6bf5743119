#include "platform/interrupt_windows.h"

#include <signal.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/fd_io.h"
#include "platform/interrupt.h"
#include "platform/wide_text_windows.h"

namespace platform {
namespace {

std::atomic<int> g_signal{0};

// Why standard output failed; it counts only while g_signal is
// kOutputErrorSignal, which no console event sets.
std::atomic<int> g_output_error{0};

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

[[noreturn]] void stop_at_once(int signal_number) {
  std::lock_guard lock(g_actions_mutex);
  for (auto action = g_actions.rbegin(); action != g_actions.rend(); ++action) (**action)();
  write_to_stderr("\nerror: " + signal_name(signal_number) +
                  " again: stopped at once; the report is incomplete\n");
  ::_exit(128 + signal_number);
}

// Console events as the C runtime's signal numbers: Ctrl-C is SIGINT,
// Ctrl-Break SIGBREAK, and closing the console, logging off or shutting
// down ask the program to end, as SIGTERM does; 0 for any other event.
int signal_of(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return SIGTERM;
    default:
      return 0;
  }
}

// Windows runs this on a thread of its own for each event, so it does what
// the Linux watcher thread does for a signal.
BOOL WINAPI on_console_event(DWORD event) {
  const int signal_number = signal_of(event);
  if (signal_number == 0)
    return FALSE;
  int none = 0;
  if (!g_signal.compare_exchange_strong(none, signal_number))
    stop_at_once(signal_number);
  write_to_stderr("\n" + signal_name(signal_number) +
                  ": stopping once the running cases have cleaned up; send it again to stop "
                  "at once\n");
  ::SetEvent(interrupt_event());
  return TRUE;
}

}  // namespace

HANDLE interrupt_event() {
  static const HANDLE event = [] {
    const HANDLE created = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (created == nullptr)
      throw windows_error("CreateEventW");
    return created;
  }();
  return event;
}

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
  if (!g_signal.compare_exchange_strong(none, kOutputErrorSignal))
    return;
  try {
    ::SetEvent(interrupt_event());
  } catch (const std::system_error&) {
    // No event could be made: the recorded stop still ends the run.
  }
}

int output_error() {
  return g_signal.load() == kOutputErrorSignal ? g_output_error.load() : 0;
}

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGTERM:
      return "SIGTERM";
    case SIGBREAK:
      return "SIGBREAK";
    case SIGABRT:
      return "SIGABRT";
    case kOutputErrorSignal:
      return "SIGPIPE";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

OnHardStop::OnHardStop(std::function<void()> action) : action_(std::move(action)) {
  std::lock_guard lock(g_actions_mutex);
  g_actions.push_back(&action_);
}

OnHardStop::~OnHardStop() {
  std::lock_guard lock(g_actions_mutex);
  g_actions.erase(std::find(g_actions.begin(), g_actions.end(), &action_));
}

// Console events arrive on a thread the system starts; nothing to own here.
struct InterruptWatcher::Watch {};

InterruptWatcher::InterruptWatcher() {
  (void)interrupt_event();  // made now, so that no event handler has to
  if (::SetConsoleCtrlHandler(on_console_event, TRUE) == 0)
    throw windows_error("SetConsoleCtrlHandler");
}

InterruptWatcher::~InterruptWatcher() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
}

}  // namespace platform
