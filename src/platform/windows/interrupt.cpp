#include "platform/windows/interrupt_event.h"

#include <signal.h>
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/detail/interrupt_backend.h"
#include "platform/detail/signal_names.h"
#include "platform/interrupt.h"
#include "platform/wide_text_windows.h"

namespace platform {
namespace {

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
// the POSIX watcher thread does for a signal.
BOOL WINAPI on_console_event(DWORD event) {
  const int signal_number = signal_of(event);
  if (signal_number == 0)
    return FALSE;
  detail::record_stop(signal_number);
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

void detail::raise_interrupt_event() noexcept {
  try {
    ::SetEvent(interrupt_event());
  } catch (const std::system_error&) {
    // No event could be made: the recorded stop still ends the run.
  }
}

std::string signal_name(int signal_number) {
  if (const char* name = signal_abbreviation(signal_number))
    return std::string("SIG") + name;
  return "signal " + std::to_string(signal_number);
}

// Console events arrive on a thread the system starts; nothing to own here.
struct InterruptWatcher::Watch {};

InterruptWatcher::InterruptWatcher(StopNotices notices) {
  detail::use_stop_notices(notices);
  (void)interrupt_event();  // made now, so that no event handler has to
  if (::SetConsoleCtrlHandler(on_console_event, TRUE) == 0)
    throw windows_error("SetConsoleCtrlHandler");
}

InterruptWatcher::~InterruptWatcher() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
}

}  // namespace platform
