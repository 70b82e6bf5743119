// The child tool's POSIX modes (child_tool.cpp has those of every system):
//
//   signal N        kills itself with signal N
//   env             prints each environment entry on a line
//   fds             prints its open descriptor numbers, space-separated
//   cwd             prints its working directory
//   args            prints argv[0] and every argument after the mode, a line each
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
//   remove-tree PATH NOFILE
//                   lowers its descriptor limit to NOFILE, removes the tree at
//                   PATH as a temporary directory's is removed, and prints
//                   why anything is left (an empty line when nothing is); the
//                   removal takes what it takes, bounded by the parent
//   leave-group MS  ignores SIGTERM, starts a helper that leads a process
//                   group of its own until this process ends, tries to join
//                   that group, prints "left PID" or "stayed PID" (EPERM: a
//                   session leader) with the helper's pid, then sleeps MS
//   gone-senders    watches for stop signals; while the watch for a child's
//                   run (signal_watch.h) is being made, a helper sends
//                   SIGUSR1 and is reaped, so that the sender is gone when the
//                   signal is judged; prints how the signal was placed, then
//                   does the same with SIGUSR2 for a second watch and prints
//                   the stop that was recorded
//
// Every run ends within kLifetimeSeconds: a parent that stalls it (a full
// pipe nobody drains) sees it die by SIGALRM instead of hanging.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

#include "child_tool.h"
#include "platform/interrupt.h"
#include "platform/posix/signal_watch.h"
#include "platform/temp_dir.h"
#include "runner/stop_notices.h"
#include "testkit/removal_words.h"

extern char** environ;

namespace child_tool {
namespace {

constexpr unsigned kLifetimeSeconds = 30;

// Asks each descriptor number in turn, which every POSIX system answers
// (unlike a directory of open descriptors). Numbers above 65535 are not
// asked: no test opens that many.
int list_descriptors() {
  const long open_max = std::min(::sysconf(_SC_OPEN_MAX), 1L << 16);
  std::string text;
  for (int fd = 0; fd < open_max; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0)
      continue;
    if (!text.empty())
      text += ' ';
    text += std::to_string(fd);
  }
  return write_out(STDOUT_FILENO, text) ? 0 : 4;
}

int print_environment() {
  std::string text;
  for (char** entry = environ; *entry != nullptr; ++entry) text += std::string(*entry) + "\n";
  return write_out(STDOUT_FILENO, text) ? 0 : 4;
}

int print_working_directory() {
  std::vector<char> buffer(4096);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    std::perror("getcwd");
    return 3;
  }
  return write_out(STDOUT_FILENO, buffer.data()) ? 0 : 4;
}

int print_arguments(const Arguments& arguments) {
  std::string text = arguments[0] + "\n";
  for (std::size_t i = 2; i < arguments.size(); ++i) text += arguments[i] + "\n";
  return write_out(STDOUT_FILENO, text) ? 0 : 4;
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
  return write_out(STDOUT_FILENO, line) ? 0 : 4;
}

// Watches for stop signals as the runner does and sends itself `sent`, in
// order, then waits for the stop to be recorded and prints which it was.
// When more than one signal it does not ignore was sent, it then waits for
// the watcher to take the next, which ends the process at once.
int watch_stops(int ignored, const std::vector<int>& sent) {
  if (ignored != 0)
    ::signal(ignored, SIG_IGN);
  const platform::InterruptWatcher watcher(runner::stop_notices());
  for (const int signal_number : sent) ::kill(::getpid(), signal_number);
  pollfd stopped{platform::interrupt_fd(), POLLIN, 0};
  while (::poll(&stopped, 1, -1) < 0 && errno == EINTR) {
  }
  if (!write_out(STDOUT_FILENO, platform::signal_name(platform::interrupt_signal())))
    return 4;
  const auto taken = std::count_if(
      sent.begin(), sent.end(), [ignored](int signal_number) { return signal_number != ignored; });
  while (taken > 1) sleep_ms(1000);  // until the watcher ends it, or the lifetime alarm
  return 0;
}

// Forks a child that runs `body` and exits 0 at once.
template <typename Body>
pid_t fork_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::_Exit(0);
  }
  return pid;
}

int leave_group(const Arguments& arguments) {
  ::signal(SIGTERM, SIG_IGN);
  int lifetime[2];
  int ready[2];
  if (::pipe(lifetime) != 0 || ::pipe(ready) != 0) {
    std::perror("pipe");
    return 3;
  }
  const pid_t helper = fork_child([&] {
    ::close(lifetime[1]);
    ::close(ready[0]);
    ::setpgid(0, 0);
    ::close(ready[1]);
    char byte = 0;
    while (::read(lifetime[0], &byte, 1) < 0 && errno == EINTR) {
    }
  });
  if (helper < 0) {
    std::perror("fork");
    return 3;
  }
  ::close(lifetime[0]);
  ::close(ready[1]);
  char byte = 0;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  const bool left = ::setpgid(0, helper) == 0;
  if (!left && errno != EPERM) {
    std::perror("setpgid");
    return 3;
  }
  if (!write_out(STDOUT_FILENO, (left ? "left " : "stayed ") + std::to_string(helper) + "\n"))
    return 4;
  sleep_ms(number_argument(arguments, 2));
  return 0;
}

// Sends `signal_number` to this process from a child, and reaps the child.
void send_from_child_and_reap(int signal_number) {
  const pid_t parent = ::getpid();
  const pid_t sender = fork_child([&] { ::kill(parent, signal_number); });
  int status = 0;
  while (sender > 0 && ::waitpid(sender, &status, 0) < 0 && errno == EINTR) {
  }
}

const char* place_name(platform::SenderPlace place) {
  switch (place) {
    case platform::SenderPlace::child:
      return "child";
    case platform::SenderPlace::started_by_child:
      return "started by child";
    case platform::SenderPlace::presumed:
      return "presumed";
  }
  return "?";
}

int gone_senders() {
  const platform::InterruptWatcher watcher(runner::stop_notices());
  // Stand-ins for the children of two runs, each ended with this process.
  const pid_t first_child = fork_child([] { sleep_ms(kLifetimeSeconds * 1000L); });
  const pid_t second_child = fork_child([] { sleep_ms(kLifetimeSeconds * 1000L); });
  // No signal is judged while a watch is being made.
  const platform::ChildSignalWatch first([&] {
    send_from_child_and_reap(SIGUSR1);
    return first_child;
  });
  const auto sent = first.first_sent();
  std::string text =
      sent ? platform::signal_name(sent->signal_number) + " " + place_name(sent->place) + "\n"
           : "none\n";
  {
    const platform::ChildSignalWatch second([&] {
      send_from_child_and_reap(SIGUSR2);
      return second_child;
    });
    const auto second_sent = second.first_sent();
    text += second_sent ? platform::signal_name(second_sent->signal_number) + " " +
                              place_name(second_sent->place) + "\n"
                        : "none\n";
  }
  text += "stop: " + platform::signal_name(platform::interrupt_signal()) + "\n";
  for (const pid_t child : {first_child, second_child}) {
    int status = 0;
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return write_out(STDOUT_FILENO, text) ? 0 : 4;
}

int kill_self(int signal) {
  ::raise(signal);
  return 99;  // the signal was caught or ignored after all
}

int stubborn(const Arguments& arguments) {
  // "ready" tells the parent that SIGTERM can no longer end this run.
  ::signal(SIGTERM, SIG_IGN);
  if (!write_out(STDOUT_FILENO, "ready\n"))
    return 4;
  sleep_ms(number_argument(arguments, 2));
  return 0;
}

int watch_stops_mode(const Arguments& arguments) {
  std::vector<int> sent;
  for (std::size_t i = 3; i < arguments.size(); ++i)
    sent.push_back(std::atoi(arguments[i].c_str()));
  return watch_stops(static_cast<int>(number_argument(arguments, 2)), sent);
}

int remove_tree(const Arguments& arguments) {
  if (arguments.size() < 4)
    return 2;
  ::alarm(0);
  const auto limit = static_cast<rlim_t>(number_argument(arguments, 3));
  const rlimit descriptors{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
    std::perror("setrlimit");
    return 5;
  }
  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(arguments[2]);
  return write_out(STDOUT_FILENO, testkit::left_behind_reason(removal) + "\n") ? 0 : 4;
}

const std::vector<Mode> kPosixModes{
    {"signal",
     [](const Arguments& arguments) { return kill_self(int(number_argument(arguments, 2))); }},
    {"env", [](const Arguments&) { return print_environment(); }},
    {"fds", [](const Arguments&) { return list_descriptors(); }},
    {"cwd", [](const Arguments&) { return print_working_directory(); }},
    {"args", print_arguments},
    {"stubborn", stubborn},
    {"leave-holder", [](const Arguments&) { return leave_process(true); }},
    {"leave-quiet", [](const Arguments&) { return leave_process(false); }},
    {"watch-stops", watch_stops_mode},
    {"remove-tree", remove_tree},
    {"leave-group", leave_group},
    {"gone-senders", [](const Arguments&) { return gone_senders(); }},
};

}  // namespace

void sleep_ms(long milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace child_tool

int main(int argc, char** argv) {
  ::alarm(child_tool::kLifetimeSeconds);
  return child_tool::run_mode(child_tool::Arguments(argv, argv + argc), child_tool::kPosixModes);
}
