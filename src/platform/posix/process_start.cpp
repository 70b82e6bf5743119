#include "platform/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/posix/orphan_adoption.h"
#include "platform/system_error.h"

namespace platform {
namespace {

StartState g_start_state;

void set_disposition(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal_number, &action, nullptr) != 0)
    throw system_error("sigaction " + std::to_string(signal_number));
}

void unblock_all_signals() {
  sigset_t none;
  sigemptyset(&none);
  if (const int rc = ::pthread_sigmask(SIG_SETMASK, &none, nullptr); rc != 0)
    throw system_error("pthread_sigmask", rc);
}

// Opens the null device on `fd` when it is closed. open() returns the lowest
// free descriptor, so filling 0, 1 and 2 in order puts each in its place.
StandardStream ensure_open(int fd) {
  if (::fcntl(fd, F_GETFD) >= 0)
    return StandardStream::open;
  if (errno != EBADF)
    throw system_error("fcntl F_GETFD " + std::to_string(fd));
  const int opened = ::open("/dev/null", O_RDWR);
  if (opened < 0)
    throw system_error("open /dev/null");
  if (opened != fd) {
    ::close(opened);
    throw system_error("open /dev/null as descriptor " + std::to_string(fd), EBADF);
  }
  return StandardStream::was_closed;
}

// An empty TMPDIR names no directory; removing it lets every reader (and
// every child) fall back to the default.
void drop_empty_tmpdir() {
  const char* tmpdir = ::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir == '\0' && ::unsetenv("TMPDIR") != 0)
    throw system_error("unsetenv TMPDIR");
}

}  // namespace

StartState prepare_process_start() {
  StartState state;
  set_disposition(SIGCHLD, SIG_DFL);
  set_disposition(SIGPIPE, SIG_IGN);
  unblock_all_signals();
  state.input = ensure_open(STDIN_FILENO);
  state.output = ensure_open(STDOUT_FILENO);
  state.errors = ensure_open(STDERR_FILENO);
  drop_empty_tmpdir();
  state.orphans = adopt_orphans();
  g_start_state = state;
  return state;
}

std::string program_file_name(std::string_view path) {
  return std::string(path.substr(path.find_last_of('/') + 1));
}

const StartState& start_state() {
  return g_start_state;
}

}  // namespace platform
