// kiv_double: stands in for kiv so the verdict tests can make the suite meet
// a kiv with one chosen fault. It does exactly what the plan file named by
// KIV_DOUBLE_PLAN says, in order, then exits or dies by a signal:
//
//   {"steps": [{"op": "read_stdin"},
//              {"op": "write", "stream": "stdout", "text": "x", "repeat": 3},
//              {"op": "write_file", "path": "{QRX_HOME}/last-seen-version.json",
//               "text": "...", "when": {"file": "...", "contains": "..."}},
//              {"op": "sql", "db": "{QRX_HOME}/kivery/p/spool.db", "sql": "..."},
//              {"op": "exit", "code": 1, "when": {...}}],
//    "exit": 0}                          or  "signal": 15
//
// Those steps, with "remove" and "mkdir" of a path, need only files, the
// standard streams and SQLite: double_steps.cpp carries them out, for the
// Windows double (portable_kiv_double.cpp) too.
//
// Steps for a misbehaving kiv: {"op": "sleep", "seconds": 0.5};
// {"op": "ignore_signal", "signal": 15}; {"op": "block_signal", "signal": 15}
// and {"op": "wait_for_signal", "signal": 15} (sigwait for a blocked one);
// {"op": "signal_parent", "signal": 2, "from": "outside"} (the parent is the
// suite; "outside": through the relay FIFO that KIV_DOUBLE_RELAY names, so
// that the sender is no process of kiv's run; "kiv": the double itself;
// "helper": a child that signals and exits, reaped by the double before it
// goes on; "orphan": a grandchild whose parent has exited, so that the
// suite adopts it, which signals and exits while the double waits);
// {"op": "leave_group"} forks a helper that moves to a process group of its
// own and stays until the double has ended, then tries to join that group
// and marks (KIV_DOUBLE_MARKS) whether it could;
// {"op": "spawn_holder", "seconds": 20} forks a process that keeps stdout and
// stderr open, sleeps, then writes the file "late-write" into QRX_HOME and
// exits; {"op": "mark", "text": "..."} appends the text as a line to the file
// KIV_DOUBLE_MARKS names, so a test can tell how far a stopped run got.
// {"op": "spawn_escapee", "processes": 2} starts processes that call
// setsid() with their output on /dev/null, wait until QRX_HOME is removed and
// then re-create it; {"op": "signal_suite_after_exit", "signal": 2} starts a
// process holding the output that signals the suite once the double has
// exited; {"op": "wait_for_file", "path": "..."} waits until the file exists.
// Steps that leave something hostile in the home: {"op": "mkfifo", "path": ...};
// {"op": "symlink", "target": ..., "path": ...}; {"op": "sparse_file", "path":
// ..., "bytes": N}; {"op": "make_files", "dir": ..., "count": N};
// {"op": "bind_mount", "source": ..., "path": ...}; {"op": "deep_tree",
// "path": ..., "depth": N}; {"op": "chmod", "path": ..., "mode": M};
// {"op": "rename", "from": ..., "to": ...}; {"op": "signal_parent_at_exit",
// "signal": 9} signals the suite after the run's log line is written.
//
// Bytes are given as "text" (UTF-8) or "hex". "{QRX_HOME}" and
// "{ZEDODE_PLUGIN_ROOT}" in paths, texts and SQL stand for those variables.
// When KIV_DOUBLE_LOG is set, one JSON line per run is appended to it: the
// arguments, the kiv variables seen, the input read, the test homes present
// in TMPDIR at start and end, monotonic start and end times, and the signals
// blocked and ignored at start. When
// KIV_DOUBLE_PIDS is set, every process the double is or starts appends
// {"pid": N, "role": "kiv" or "holder", "home": QRX_HOME} to it at once, so
// that a run that is killed still leaves its pids behind.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/fd_io.h"
#include "platform/file_io.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "verdicts/double_steps.h"

namespace {

using nlohmann::json;
using verdicts::applies;
using verdicts::expand;

// Exit status of a double that could not follow its plan; no plan asks for it.
constexpr int kDoubleBroken = 125;

std::int64_t monotonic_ns() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
    throw platform::system_error("clock_gettime");
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The test homes in TMPDIR now.
json homes_in_tmpdir() {
  const std::string tmpdir = env_or_empty("TMPDIR");
  return tmpdir.empty() ? json::array() : verdicts::homes_in(tmpdir);
}

// The signals this process started with blocked and ignored, as
// /proc/self/status shows them (hexadecimal masks).
json signal_state() {
  json state = json::object();
  const auto status = platform::read_file("/proc/self/status");
  for (const auto& [field, name] :
       {std::pair{"\nSigBlk:\t", "blocked"}, {"\nSigIgn:\t", "ignored"}}) {
    const std::size_t at = status ? status->find(field) : std::string::npos;
    if (at != std::string::npos) {
      const std::size_t begin = at + std::string_view(field).size();
      state[name] = status->substr(begin, status->find('\n', begin) - begin);
    }
  }
  return state;
}

// Everything the verdict tests may ask about this run, for the log.
struct RunRecord {
  json entry;
  std::optional<std::string> input;
};

// Appends `pid` (this process's by default) and `role` to KIV_DOUBLE_PIDS,
// in one write.
void record_pid(std::string_view role, pid_t pid = ::getpid()) {
  const std::string path = env_or_empty("KIV_DOUBLE_PIDS");
  if (path.empty())
    return;
  const json entry{{"pid", pid}, {"role", role}, {"home", env_or_empty("QRX_HOME")}};
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd)
    throw platform::system_error("open " + path);
  platform::write_all(fd.get(), entry.dump() + "\n", path);
}

void sleep_for(double seconds) {
  const std::chrono::duration<double> total(seconds);
  const auto whole = std::chrono::floor<std::chrono::seconds>(total);
  timespec left{
      static_cast<time_t>(whole.count()),
      static_cast<long>(std::chrono::nanoseconds(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(total - whole))
                            .count())};
  while (::nanosleep(&left, &left) != 0) {
    if (errno != EINTR)
      throw platform::system_error("nanosleep");
  }
}

// A process of the double's own that outlives it holding its output, as a
// kiv that starts a background job would. Returns once the process has
// logged its pid (it closes its end of a pipe after that), so that a test
// always learns of it, however soon the double is stopped afterwards.
void spawn_holder(double seconds) {
  int logged[2];
  if (::pipe2(logged, O_CLOEXEC) != 0)
    throw platform::system_error("pipe2");
  platform::UniqueFd read_end(logged[0]);
  platform::UniqueFd write_end(logged[1]);
  const pid_t pid = ::fork();
  if (pid < 0)
    throw platform::system_error("fork");
  if (pid > 0) {
    write_end.reset();
    char byte = 0;
    while (::read(read_end.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    return;
  }
  // The child: nothing may unwind into the parent's plan from here.
  try {
    read_end.reset();
    record_pid("holder");
    write_end.reset();
    sleep_for(seconds);
    platform::write_file(env_or_empty("QRX_HOME") + "/late-write", "written after kiv exited");
  } catch (...) {
  }
  std::_Exit(0);
}

sigset_t only(int signal_number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  return set;
}

// Appends `text` as a line to KIV_DOUBLE_MARKS, in one write.
void append_mark(const std::string& text) {
  const std::string path = env_or_empty("KIV_DOUBLE_MARKS");
  if (path.empty())
    return;
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd)
    throw platform::system_error("open " + path);
  platform::write_all(fd.get(), text + "\n", path);
}

// Polls every 10 ms until `done` holds, at most a minute. Returns whether it
// held. For waits on states that other processes reach.
template <typename Condition>
bool wait_until(Condition done) {
  for (int attempt = 0; attempt < 6000; ++attempt) {
    if (done())
      return true;
    sleep_for(0.01);
  }
  return false;
}

// Forks; the child runs `body` and exits, never unwinding into the plan.
// Returns the child's pid to the parent.
template <typename Body>
pid_t fork_helper(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0)
    throw platform::system_error("fork");
  if (pid > 0)
    return pid;
  try {
    body();
  } catch (...) {
  }
  std::_Exit(0);
}

void output_to_null() {
  platform::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null || ::dup2(null.get(), STDOUT_FILENO) < 0 || ::dup2(null.get(), STDERR_FILENO) < 0)
    throw platform::system_error("redirect output to /dev/null");
}

// Waits until the home is gone, then re-creates it, as a companion that
// still writes there would.
void rewrite_home_once_removed(const std::string& home) {
  if (wait_until([&] { return !std::filesystem::exists(home); })) {
    std::filesystem::create_directories(home);
    platform::write_file(home + "/late-write", "written after the home was removed");
  }
}

// Daemons kiv might start: out of the double's group and session, so that
// signals to the group miss them. The double goes on once all of them are
// in the pid log, which the first one says on a pipe.
void spawn_escapee(int processes) {
  const std::string home = env_or_empty("QRX_HOME");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw platform::system_error("pipe2");
  platform::UniqueFd ready_read(fds[0]);
  platform::UniqueFd ready_write(fds[1]);
  fork_helper([&] {
    ready_read.reset();
    if (::setsid() < 0)
      throw platform::system_error("setsid");
    output_to_null();
    std::vector<pid_t> pids{::getpid()};
    for (int more = 1; more < processes; ++more) {
      pids.push_back(fork_helper([&] {
        ready_write.reset();
        rewrite_home_once_removed(home);
      }));
    }
    for (const pid_t pid : pids) record_pid("escapee", pid);
    platform::write_all(ready_write.get(), "r", "ready pipe");
    ready_write.reset();
    rewrite_home_once_removed(home);
  });
  ready_write.reset();
  char ready = 0;
  if (::read(ready_read.get(), &ready, 1) != 1)
    throw platform::system_error("read ready pipe: the escapee did not start", EIO);
}

// Which short-lived process of the double's sends a signal.
enum class HelperSender {
  child,   ///< a child of the double, which exits at once
  orphan,  ///< that child's own child, once the child has exited
};

// A child that sends `signal_number` to `suite` and exits at once; for an
// orphan, the child's own child sends it, once the child has exited, and
// this process waits until it has. Either way the sender is gone, or about
// to be, when the suite looks at it.
void signal_suite_from_helper(pid_t suite, int signal_number, HelperSender sender) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw platform::system_error("pipe2");
  platform::UniqueFd sent_read(fds[0]);
  platform::UniqueFd sent_write(fds[1]);
  const pid_t helper = fork_helper([&] {
    sent_read.reset();
    if (sender == HelperSender::child) {
      (void)::kill(suite, signal_number);
      return;
    }
    const pid_t parent = ::getpid();
    fork_helper([&] {
      record_pid("orphan");
      // Signalled only once orphaned: the suite is its parent by then.
      if (wait_until([&] { return ::getppid() != parent; }))
        (void)::kill(suite, signal_number);
      sent_write.reset();
    });
  });
  sent_write.reset();
  int status = 0;
  while (::waitpid(helper, &status, 0) < 0) {
    if (errno != EINTR)
      throw platform::system_error("waitpid");
  }
  // The end of the pipe: the orphan has signalled and is on its way out.
  char byte = 0;
  while (::read(sent_read.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

// Sends `signal_number` to `suite`: from this process when `from` is
// "kiv", from a short-lived process of its own for "helper" and "orphan";
// otherwise through the relay the verdict tests keep outside the suite's
// process tree. The relay takes a line "SUITE SIGNAL ACK" on the
// FIFO KIV_DOUBLE_RELAY names and, once it has sent the signal, opens the
// FIFO ACK, which this process made and waits on.
void signal_suite(pid_t suite, int signal_number, const std::string& from) {
  if (from == "kiv") {
    if (::kill(suite, signal_number) != 0)
      throw platform::system_error("kill suite");
    return;
  }
  if (from == "helper" || from == "orphan") {
    signal_suite_from_helper(suite, signal_number,
                             from == "orphan" ? HelperSender::orphan : HelperSender::child);
    return;
  }
  const std::string relay = env_or_empty("KIV_DOUBLE_RELAY");
  if (relay.empty())
    throw std::runtime_error("KIV_DOUBLE_RELAY is not set");
  const std::string ack = relay + ".ack-" + std::to_string(::getpid());
  if (::mkfifo(ack.c_str(), 0600) != 0)
    throw platform::system_error("mkfifo " + ack);
  const platform::UniqueFd answer(::open(ack.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!answer)
    throw platform::system_error("open " + ack);
  {
    const platform::UniqueFd request(::open(relay.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!request)
      throw platform::system_error("open " + relay);
    platform::write_all(
        request.get(),
        std::to_string(suite) + " " + std::to_string(signal_number) + " " + ack + "\n", relay);
  }
  // The relay's open and close of ACK: POLLHUP, or POLLIN for its byte.
  pollfd done{answer.get(), POLLIN, 0};
  while (::poll(&done, 1, 60'000) < 0 && errno == EINTR) {
  }
  ::unlink(ack.c_str());
  if (done.revents == 0)
    throw std::runtime_error("the relay did not answer within a minute");
}

// A process kiv started that holds its output and, once kiv has exited,
// has the suite signalled: a signal that arrives during the output grace.
void signal_suite_after_exit(int signal_number, const std::string& from) {
  const pid_t suite = ::getppid();
  const pid_t double_pid = ::getpid();
  // Logged by the double itself, so the pid is in the log however soon the
  // double exits.
  record_pid("holder", fork_helper([&] {
               if (wait_until([&] { return ::getppid() != double_pid; }))
                 signal_suite(suite, signal_number, from);
               sleep_for(60);
             }));
}

// The write end of the pipe whose end tells the helper of leave_group that
// the double has ended: held by the double alone, for its whole life.
platform::UniqueFd g_lifetime;

// Forks a helper that leads a process group of its own until the double
// has ended, then has the double join that group, as a kiv that moves out
// of its own group would. A kiv that leads its session cannot (EPERM) and
// goes on where it is. Marks which it was.
void leave_group() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw platform::system_error("pipe2");
  platform::UniqueFd lifetime_read(fds[0]);
  g_lifetime = platform::UniqueFd(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw platform::system_error("pipe2");
  platform::UniqueFd ready_read(fds[0]);
  platform::UniqueFd ready_write(fds[1]);
  const pid_t helper = fork_helper([&] {
    g_lifetime.reset();
    ready_read.reset();
    if (::setpgid(0, 0) != 0)
      throw platform::system_error("setpgid");
    record_pid("helper");
    ready_write.reset();
    char byte = 0;
    while (::read(lifetime_read.get(), &byte, 1) != 0 && errno == EINTR) {
    }
  });
  lifetime_read.reset();
  ready_write.reset();
  char ready = 0;
  ssize_t got = 0;
  while ((got = ::read(ready_read.get(), &ready, 1)) < 0 && errno == EINTR) {
  }
  if (got != 0)
    throw platform::system_error("read ready pipe: the helper did not start", EIO);
  if (::setpgid(0, helper) == 0) {
    append_mark("left its process group");
  } else if (errno == EPERM) {
    append_mark("could not leave its process group (EPERM)");
  } else {
    throw platform::system_error("setpgid");
  }
}

// A signal for the suite once the double has logged its run, so that a
// suite killed by it has nothing of the double's still to come.
std::optional<int> g_signal_parent_at_exit;

// Makes `depth` directories "d", each inside the one before, below the
// directory `top` (made first), as a loop of mkdir and chdir does: one
// descriptor at a time whatever the depth.
void make_deep_tree(const std::string& top, std::size_t depth) {
  std::filesystem::create_directories(top);
  platform::UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    throw platform::system_error("open " + top);
  for (std::size_t level = 0; level < depth; ++level) {
    if (::mkdirat(dir.get(), "d", 0700) != 0)
      throw platform::system_error("mkdirat d at depth " + std::to_string(level));
    platform::UniqueFd below(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!below)
      throw platform::system_error("openat d at depth " + std::to_string(level));
    dir = std::move(below);
  }
}

// Carries out a step that leaves something hostile in the home: a FIFO, a
// link, a huge sparse file, a crowd of files, a mount, a deep tree, a mode
// or a name changed. False for other ops.
bool execute_hazard(const std::string& op, const json& step) {
  if (op == "signal_parent_at_exit") {
    g_signal_parent_at_exit = step.at("signal").get<int>();
  } else if (op == "mkfifo") {
    const std::string path = expand(step.at("path").get<std::string>());
    if (::mkfifo(path.c_str(), 0600) != 0)
      throw platform::system_error("mkfifo " + path);
  } else if (op == "symlink") {
    std::filesystem::create_symlink(expand(step.at("target").get<std::string>()),
                                    expand(step.at("path").get<std::string>()));
  } else if (op == "sparse_file") {
    const std::string path = expand(step.at("path").get<std::string>());
    const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || ::ftruncate(fd.get(), step.at("bytes").get<off_t>()) != 0)
      throw platform::system_error("truncate " + path);
  } else if (op == "make_files") {
    const std::filesystem::path dir = expand(step.at("dir").get<std::string>());
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < step.at("count").get<std::size_t>(); ++i)
      platform::write_file(dir / ("file-" + std::to_string(i)), "");
  } else if (op == "bind_mount") {
    const std::string source = expand(step.at("source").get<std::string>());
    const std::string path = expand(step.at("path").get<std::string>());
    std::filesystem::create_directories(path);
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
      throw platform::system_error("mount " + path);
  } else if (op == "deep_tree") {
    make_deep_tree(expand(step.at("path").get<std::string>()), step.at("depth").get<std::size_t>());
  } else if (op == "chmod") {
    const std::string path = expand(step.at("path").get<std::string>());
    if (::chmod(path.c_str(), step.at("mode").get<mode_t>()) != 0)
      throw platform::system_error("chmod " + path);
  } else if (op == "rename") {
    const std::string from = expand(step.at("from").get<std::string>());
    const std::string to = expand(step.at("to").get<std::string>());
    if (::rename(from.c_str(), to.c_str()) != 0)
      throw platform::system_error("rename " + from + " to " + to);
  } else {
    return false;
  }
  return true;
}

// Carries out one step. Returns the exit code when the step ends the run.
std::optional<int> execute(const json& step, RunRecord& record) {
  if (!applies(step))
    return std::nullopt;
  const std::string op = step.at("op").get<std::string>();
  if (op == "exit")
    return step.at("code").get<int>();
  if (verdicts::execute_portable_step(op, step, record.input))
    return std::nullopt;
  if (op == "close_stdin") {
    if (::close(STDIN_FILENO) != 0)
      throw platform::system_error("close stdin");
  } else if (op == "sleep") {
    sleep_for(step.at("seconds").get<double>());
  } else if (op == "ignore_signal") {
    if (::signal(step.at("signal").get<int>(), SIG_IGN) == SIG_ERR)
      throw platform::system_error("signal");
  } else if (op == "block_signal") {
    const sigset_t set = only(step.at("signal").get<int>());
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
      throw platform::system_error("sigprocmask");
  } else if (op == "wait_for_signal") {
    const sigset_t set = only(step.at("signal").get<int>());
    int received = 0;
    if (const int error = ::sigwait(&set, &received); error != 0)
      throw platform::system_error("sigwait", error);
  } else if (op == "mark") {
    append_mark(step.at("text").get<std::string>());
  } else if (op == "signal_parent") {
    signal_suite(::getppid(), step.at("signal").get<int>(), step.value("from", "outside"));
  } else if (op == "spawn_holder") {
    spawn_holder(step.at("seconds").get<double>());
  } else if (op == "spawn_escapee") {
    spawn_escapee(step.at("processes").get<int>());
  } else if (op == "signal_suite_after_exit") {
    signal_suite_after_exit(step.at("signal").get<int>(), step.value("from", "outside"));
  } else if (op == "leave_group") {
    leave_group();
  } else if (op == "wait_for_file") {
    const std::string path = expand(step.at("path").get<std::string>());
    if (!wait_until([&] { return std::filesystem::exists(path); }))
      throw std::runtime_error("waited a minute for " + path);
  } else if (!execute_hazard(op, step)) {
    throw std::runtime_error("unknown plan step: " + op);
  }
  return std::nullopt;
}

// Appends the run's line to KIV_DOUBLE_LOG in one write, so lines of
// concurrent runs (should there be any) never interleave.
void append_log(RunRecord& record, std::int64_t start_ns) {
  const std::string log_path = env_or_empty("KIV_DOUBLE_LOG");
  if (log_path.empty())
    return;
  record.entry["homes_at_end"] = homes_in_tmpdir();
  record.entry["input"] =
      record.input ? json(platform::decode_utf8_lossy(*record.input)) : json(nullptr);
  record.entry["start_ns"] = start_ns;
  record.entry["end_ns"] = monotonic_ns();
  const std::string line = record.entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  platform::UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd)
    throw platform::system_error("open " + log_path);
  platform::write_all(fd.get(), line, log_path);
}

[[noreturn]] void die_by(int signal_number) {
  // SIGKILL and SIGSTOP always have their default action and refuse a reset.
  const bool resettable = signal_number != SIGKILL && signal_number != SIGSTOP;
  if (resettable && ::signal(signal_number, SIG_DFL) == SIG_ERR) {
    throw platform::system_error("signal");
  }
  if (::raise(signal_number) != 0)
    throw platform::system_error("raise");
  std::_Exit(kDoubleBroken);  // a signal that does not end the process
}

json load_plan() {
  const std::string plan_path = env_or_empty("KIV_DOUBLE_PLAN");
  if (plan_path.empty())
    throw std::runtime_error("KIV_DOUBLE_PLAN is not set");
  const auto plan_text = platform::read_file(plan_path);
  if (!plan_text)
    throw std::runtime_error("cannot read plan " + plan_path);
  return json::parse(*plan_text);
}

// Carries out the plan's steps. Returns the exit code of a step that ended
// the run early, or none.
std::optional<int> follow(const json& plan, RunRecord& record) {
  for (const json& step : plan.value("steps", json::array())) {
    if (const auto code = execute(step, record))
      return code;
  }
  return std::nullopt;
}

int run(int argc, char** argv, std::int64_t start_ns) {
  record_pid("kiv");
  const json plan = load_plan();
  RunRecord record;
  record.entry["pid"] = ::getpid();
  record.entry["args"] = std::vector<std::string>(argv + 1, argv + argc);
  record.entry["env"] = verdicts::kiv_variables(platform::current_environment());
  record.entry["homes_at_start"] = homes_in_tmpdir();
  record.entry["signals"] = signal_state();
  std::optional<int> early_exit;
  try {
    early_exit = follow(plan, record);
  } catch (const std::exception& error) {
    // Logged as well, so that every run of the double shows in the log.
    record.entry["error"] = error.what();
    append_log(record, start_ns);
    throw;
  }
  append_log(record, start_ns);
  if (g_signal_parent_at_exit && ::kill(::getppid(), *g_signal_parent_at_exit) != 0)
    throw platform::system_error("kill parent");
  if (early_exit)
    return *early_exit;
  if (plan.contains("signal"))
    die_by(plan.at("signal").get<int>());
  return plan.value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv, monotonic_ns());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kiv_double: %s\n", error.what());
    return kDoubleBroken;
  }
}
