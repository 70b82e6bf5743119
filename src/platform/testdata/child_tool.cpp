// A child process with known behaviour for the tests of run_child and
// run_captured. The first argument picks what it does:
//
//   exit N          exits with code N
//   signal N        kills itself with signal N
//   flood MIB       writes MIB MiB to stdout and to stderr, interleaved, and
//                   only then reads its input; prints "read N" at the end
//   ignore-input    prints "done" and exits 0 without reading its input
//   echo-input      copies its input to stdout
//   env             prints each environment entry on a line
//   fds             prints its open descriptor numbers, space-separated
//   cwd             prints its working directory
//   args            prints argv[0] and every argument after the mode, a line each
//   sleep MS        sleeps MS milliseconds, then exits 0
//   stubborn MS     ignores SIGTERM, prints "ready", then sleeps MS milliseconds
//   leave-holder    starts a process that keeps stdout open and sleeps, prints
//                   "holder PID", and exits 0 at once
//   leave-quiet     starts a process with its output on /dev/null that sleeps,
//                   waits until that process has let go of its output, prints
//                   "quiet PID", and exits 0
//   watch-stops IGNORED SENT...
//                   ignores signal IGNORED (0: none), watches for stop signals
//                   (interrupt.h), sends itself each SENT signal in order,
//                   waits for the stop to be recorded and prints its name
//
// Every run ends within kLifetimeSeconds: a parent that stalls it (a full
// pipe nobody drains) sees it die by SIGALRM instead of hanging.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fd_io.h"
#include "platform/interrupt.h"

extern char** environ;

namespace {

constexpr unsigned kLifetimeSeconds = 30;

// Writes all of `bytes`; false when the stream cannot take them.
bool write_all(int fd, std::string_view bytes) {
  try {
    platform::write_all(fd, bytes, "output");
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Reads standard input to its end; returns the bytes, or exits 3 on error.
std::string read_input() {
  try {
    return platform::read_to_end(STDIN_FILENO, "stdin");
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "child_tool: %s\n", error.what());
    std::exit(3);
  }
}

int flood(long mebibytes) {
  const std::string out_chunk(1 << 16, 'o');
  const std::string err_chunk(1 << 16, 'e');
  const long chunks = mebibytes * 16;
  for (long i = 0; i < chunks; ++i) {
    if (!write_all(STDOUT_FILENO, out_chunk) || !write_all(STDERR_FILENO, err_chunk))
      return 4;
  }
  const std::string input = read_input();
  return write_all(STDOUT_FILENO, "read " + std::to_string(input.size()) + "\n") ? 0 : 4;
}

// Asks each descriptor number in turn, which every POSIX system answers
// (unlike a directory of open descriptors). Numbers above 65535 are not
// asked: no test opens that many.
int list_descriptors() {
  const long open_max = std::min(::sysconf(_SC_OPEN_MAX), 1L << 16);
  std::string text;
  for (int fd = 0; fd < open_max; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0)
      text += (text.empty() ? "" : " ") + std::to_string(fd);
  }
  return write_all(STDOUT_FILENO, text) ? 0 : 4;
}

int print_environment() {
  std::string text;
  for (char** entry = environ; *entry != nullptr; ++entry) text += std::string(*entry) + "\n";
  return write_all(STDOUT_FILENO, text) ? 0 : 4;
}

int print_working_directory() {
  std::vector<char> buffer(4096);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    std::perror("getcwd");
    return 3;
  }
  return write_all(STDOUT_FILENO, buffer.data()) ? 0 : 4;
}

int print_arguments(int argc, char** argv) {
  std::string text = std::string(argv[0]) + "\n";
  for (int i = 2; i < argc; ++i) text += std::string(argv[i]) + "\n";
  return write_all(STDOUT_FILENO, text) ? 0 : 4;
}

void sleep_ms(long milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Starts a process in this one's group that sleeps out its lifetime, with
// its output kept (`keep_output`) or sent to /dev/null, and names it. A
// quiet process has let go of this one's output before it is named: the
// parent waits for it to close its end of a pipe after redirecting, so a
// slow start never looks like output held open.
int leave_process(bool keep_output) {
  int ready[2];
  if (::pipe(ready) != 0) {
    std::perror("pipe");
    return 3;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 3;
  }
  if (pid == 0) {
    ::close(ready[0]);
    if (!keep_output) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::close(ready[1]);
    sleep_ms(kLifetimeSeconds * 1000L);
    std::_Exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  const std::string line = std::string(keep_output ? "holder " : "quiet ") + std::to_string(pid);
  return write_all(STDOUT_FILENO, line) ? 0 : 4;
}

// Watches for stop signals as the runner does and sends itself `sent`, in
// order, then waits for the stop to be recorded and prints which it was.
// When more than one signal it does not ignore was sent, it then waits for
// the watcher to take the next, which ends the process at once.
int watch_stops(int ignored, const std::vector<int>& sent) {
  if (ignored != 0)
    ::signal(ignored, SIG_IGN);
  const platform::InterruptWatcher watcher;
  for (const int signal_number : sent) ::kill(::getpid(), signal_number);
  pollfd stopped{platform::interrupt_fd(), POLLIN, 0};
  while (::poll(&stopped, 1, -1) < 0 && errno == EINTR) {
  }
  if (!write_all(STDOUT_FILENO, platform::signal_name(platform::interrupt_signal())))
    return 4;
  const auto taken = std::count_if(
      sent.begin(), sent.end(), [ignored](int signal_number) { return signal_number != ignored; });
  while (taken > 1) sleep_ms(1000);  // until the watcher ends it, or the lifetime alarm
  return 0;
}

int kill_self(int signal) {
  ::raise(signal);
  return 99;  // the signal was caught or ignored after all
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(kLifetimeSeconds);
  if (argc < 2) {
    std::fputs("usage: child_tool MODE [ARG...]\n", stderr);
    return 2;
  }
  const std::string_view mode = argv[1];
  const long number = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (mode == "exit")
    return static_cast<int>(number);
  if (mode == "signal")
    return kill_self(static_cast<int>(number));
  if (mode == "flood")
    return flood(number);
  if (mode == "ignore-input")
    return write_all(STDOUT_FILENO, "done\n") ? 0 : 4;
  if (mode == "echo-input")
    return write_all(STDOUT_FILENO, read_input()) ? 0 : 4;
  if (mode == "env")
    return print_environment();
  if (mode == "fds")
    return list_descriptors();
  if (mode == "cwd")
    return print_working_directory();
  if (mode == "args")
    return print_arguments(argc, argv);
  if (mode == "sleep") {
    sleep_ms(number);
    return 0;
  }
  if (mode == "stubborn") {
    // "ready" tells the parent that SIGTERM can no longer end this run.
    ::signal(SIGTERM, SIG_IGN);
    if (!write_all(STDOUT_FILENO, "ready\n"))
      return 4;
    sleep_ms(number);
    return 0;
  }
  if (mode == "leave-holder")
    return leave_process(true);
  if (mode == "leave-quiet")
    return leave_process(false);
  if (mode == "watch-stops") {
    std::vector<int> sent;
    for (int i = 3; i < argc; ++i) sent.push_back(std::atoi(argv[i]));
    return watch_stops(static_cast<int>(number), sent);
  }
  std::fprintf(stderr, "child_tool: unknown mode %s\n", argv[1]);
  return 2;
}
