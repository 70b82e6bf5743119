/*
 * Maps the C runtime's signal numbers, and the program's own output-error number, to names without
 * the SIG prefix.
 */
#include <signal.h>

#include "platform/detail/signal_names.h"
#include "platform/interrupt.h"

namespace platform {

const char* signal_abbreviation(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "INT";
    case SIGILL:
      return "ILL";
    case SIGFPE:
      return "FPE";
    case SIGSEGV:
      return "SEGV";
    case SIGTERM:
      return "TERM";
    case SIGBREAK:
      return "BREAK";
    case SIGABRT:
      return "ABRT";
    case kOutputErrorSignal:
      return "PIPE";
    default:
      // Makes signal_name fall back to "signal " and the number.
      return nullptr;
  }
}

}  // namespace platform
