#include <signal.h>

#include <array>
#include <utility>

#include "platform/detail/signal_names.h"

namespace platform {
namespace {

// Signals beyond POSIX's that a system may have, some of which end a
// process by default and so stop a run: named as the GNU lookup names them.
const char* system_signal_abbreviation(int signal_number) {
  switch (signal_number) {
#ifdef SIGPOLL
    case SIGPOLL:
      return "POLL";
#endif
#ifdef SIGPWR
    case SIGPWR:
      return "PWR";
#endif
#ifdef SIGSTKFLT
    case SIGSTKFLT:
      return "STKFLT";
#endif
#ifdef SIGEMT
    case SIGEMT:
      return "EMT";
#endif
#ifdef SIGLOST
#if !defined(SIGPWR) || SIGLOST != SIGPWR
    case SIGLOST:
      return "LOST";
#endif
#endif
    default:
      return nullptr;
  }
}

}  // namespace

// The signals POSIX names, with this system's numbers for them: the C
// library need not have a lookup of its own (sigabbrev_np is GNU's).
const char* signal_abbreviation(int signal_number) {
  static constexpr std::array<std::pair<int, const char*>, 28> kNames{{
      {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
      {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},   {SIGFPE, "FPE"},
      {SIGKILL, "KILL"},     {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"}, {SIGUSR2, "USR2"},
      {SIGPIPE, "PIPE"},     {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGCHLD, "CHLD"},
      {SIGCONT, "CONT"},     {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"}, {SIGTTIN, "TTIN"},
      {SIGTTOU, "TTOU"},     {SIGURG, "URG"},   {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
      {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGSYS, "SYS"},   {SIGWINCH, "WINCH"},
  }};
  for (const auto& [number, name] : kNames) {
    if (number == signal_number)
      return name;
  }
  return system_signal_abbreviation(signal_number);
}

}  // namespace platform
