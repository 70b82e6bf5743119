#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "platform/environment.h"
#include "platform/interrupt.h"
#include "platform/posix/child_descriptors.h"
#include "platform/posix/child_session.h"
#include "platform/posix/exit_watch.h"
#include "platform/posix/memory_advice.h"
#include "platform/posix/process_tree.h"
#include "platform/posix/signal_watch.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Moves `fd` above the standard descriptors, so that a parent started with
// 0, 1 or 2 closed cannot have a pipe end clobbered by the child's dup2s.
UniqueFd above_standard_streams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO)
    return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved)
    throw system_error("fcntl F_DUPFD_CLOEXEC");
  return moved;
}

// Close-on-exec from creation: a concurrently started child can never
// inherit these ends, and our own child gets only its 0, 1 and 2.
Pipe make_pipe() {
  auto [read, write] = make_cloexec_pipe();
  return {above_standard_streams(std::move(read)), above_standard_streams(std::move(write))};
}

class SpawnActions {
 public:
  SpawnActions() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) {
      throw system_error("posix_spawn_file_actions_init", rc);
    }
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void dup2(int fd, int target) {
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, fd, target); rc != 0) {
      throw system_error("posix_spawn_file_actions_adddup2", rc);
    }
  }
  void close_from(int lowest) { add_close_from(actions_, lowest); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The child starts with no blocked signals and default dispositions,
// whatever this process or the spawning thread has set up, as the leader of
// a process group of its own: everything it starts can be stopped with it,
// and a Ctrl-C in a terminal reaches only this process, which then decides.
// Where it can, the child leads a session of its own as well
// (posix/child_session.h): no terminal can then stop it for reading it, and
// it cannot leave its group.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int rc = posix_spawnattr_init(&attributes_); rc != 0) {
      throw system_error("posix_spawnattr_init", rc);
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    check(posix_spawnattr_setsigmask(&attributes_, &none), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setsigdefault(&attributes_, &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setpgroup(&attributes_, 0), "posix_spawnattr_setpgroup");
    check(posix_spawnattr_setflags(
              &attributes_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                               child_separation_flag())),
          "posix_spawnattr_setflags");
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  static void check(int rc, const char* call) {
    if (rc != 0)
      throw system_error(call, rc);
  }
  posix_spawnattr_t attributes_;
};

// What waitid says of the child now.
struct ChildState {
  bool exited = false;
  int suspended_by = 0;  // the signal that stopped it, while it is stopped
};

// Owns a started child, the leader of its own process group, until it has
// been reaped. The child is only ever reaped after it and its group have
// been sent SIGKILL: while the unreaped child holds its pid, neither its pid
// nor the group id can be reused, so the signals can only reach the child
// and what it left behind. If the run is abandoned (an exception after the
// spawn), the same happens. From its start until it is reaped the child is
// registered as a run in flight.
class ChildProcess {
 public:
  /// Calls `start`, which starts the child and returns its pid or throws.
  explicit ChildProcess(const std::function<pid_t()>& start)
      : in_flight_(std::in_place, start),
        pid_(in_flight_->pid()),
        exit_watch_(open_exit_watch(pid_)),
        hard_stop_(std::in_place, [pid = pid_] {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);    // the child itself, should it have left its group
          kill_descendants_now();  // those that left the group as well
        }) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0)
      (void)reap_quietly();
  }

  /// Readable once the child has exited; -1 where the system has no exit
  /// watch (posix/exit_watch.h): then state() is polled.
  int exit_fd() const { return exit_watch_.get(); }

  /// The child's process id (and group), until it has been reaped.
  pid_t pid() const { return pid_; }

  /// The child's process group.
  pid_t group() const { return group_; }

  /// Whether the child has exited (it stays unreaped) or is stopped, and by
  /// which signal. Throws "waitid".
  ChildState state() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                    WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR)
        throw system_error("waitid");
    }
    if (info.si_pid == 0 || info.si_code == CLD_TRAPPED)
      return {};
    if (info.si_code == CLD_STOPPED)
      return {.exited = false, .suspended_by = info.si_status};
    return {.exited = true, .suspended_by = 0};
  }

  /// Sends `signal_number` to the child's process group, to the child itself
  /// when it is no longer in that group, and to what can be found of its
  /// tree outside the group. Returns whom it reached. Throws std::bad_alloc
  /// only.
  StopReach signal_run(int signal_number) const {
    StopReach reach;
    reach.group_found = ::kill(-group_, signal_number) == 0 || errno != ESRCH;
    // A member of the group to the end, zombie or not, unless it left.
    const pid_t now_in = ::getpgid(pid_);
    if (!reach.group_found || (now_in >= 0 && now_in != group_))
      reach.child_left_group = ::kill(pid_, signal_number) == 0;
    reach.outside_group = signal_tree_outside_group(pid_, group_, signal_number);
    return reach;
  }

  /// Kills what is left of the group, then reaps the child. Throws "waitpid".
  ExitStatus reap() {
    const int status = reap_quietly();
    if (status < 0)
      throw system_error("waitpid");
    if (WIFSIGNALED(status))
      return ExitStatus::signaled(WTERMSIG(status));
    return ExitStatus::exited(WEXITSTATUS(status));
  }

 private:
  // The wait status, or -1 with errno set.
  int reap_quietly() {
    (void)::kill(-group_, SIGKILL);  // a group that is gone needs no signal
    (void)::kill(pid_, SIGKILL);     // nor a child that has exited
    hard_stop_.reset();              // from here on the pid may be reused
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    const int wait_error = errno;
    pid_ = 0;
    in_flight_.reset();
    errno = wait_error;
    return done < 0 ? -1 : status;
  }

  std::optional<InFlightChild> in_flight_;
  pid_t pid_;
  pid_t group_ = pid_;  // the child leads a group of its own
  UniqueFd exit_watch_;
  std::optional<OnHardStop> hard_stop_;
};

// SIGPIPE stays blocked on the calling thread while it writes a child's
// input: a child that stops reading is its own business, and must not kill
// this process. A SIGPIPE raised by our own write is then pending for this
// thread and is consumed before the mask is restored, so it never reaches
// the process (whose other threads may not block it).
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_); rc != 0)
      throw system_error("pthread_sigmask", rc);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    // A SIGPIPE the process ignores is discarded, not left pending, so it is
    // taken only when pending: sigwait would otherwise wait for the next one.
    sigset_t pending;
    int taken = 0;
    if (raised_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1)
      (void)::sigwait(&pipe_signal_, &taken);
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  /// Records that a write met a closed pipe (EPIPE), so SIGPIPE is pending.
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_signal_;
  sigset_t previous_;
  bool raised_ = false;
};

// Makes room for `more` bytes. Growing by 8x keeps copies rare, and the new
// buffer gets its huge-page advice before the copy first touches it; the
// unused tail is never touched, so it costs address space, not memory.
void reserve_for(std::string& buffer, std::size_t more) {
  if (buffer.capacity() - buffer.size() >= more)
    return;
  std::string bigger;
  bigger.reserve(std::max(buffer.capacity() * 8, buffer.size() + more));
  advise_huge_pages(bigger.data(), bigger.capacity());
  bigger.append(buffer);
  buffer.swap(bigger);
}

// Reads up to `room` bytes of `fd` into the spare capacity of `into`.
ssize_t read_into_spare(int fd, std::string& into, std::size_t room) {
  const std::size_t used = into.size();
  into.resize(used + room);
  const ssize_t n = ::read(fd, into.data() + used, room);
  into.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return n;
}

// One output pipe of the child and the bytes read from it so far.
struct OutputStream {
  UniqueFd fd;  // non-blocking; reset at the end of the stream
  std::string& into;

  // Reads what is there now, mostly straight into `into`'s heap storage.
  // When `into` is full, a one-page read decides whether it must grow at
  // all, so an output that fills its buffer exactly (or an empty one) costs
  // no extra copy. A read error leaves the stream empty.
  void read_available() {
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    constexpr std::size_t kPage = 4096;
    while (fd) {
      const std::size_t room = std::min(kChunk, into.capacity() - into.size());
      ssize_t n = 0;
      if (room >= kPage) {
        n = read_into_spare(fd.get(), into, room);
      } else {
        char page[kPage];
        n = ::read(fd.get(), page, sizeof page);
        if (n > 0) {
          reserve_for(into, kChunk);
          into.append(page, static_cast<std::size_t>(n));
        }
      }
      if (n > 0 || (n < 0 && errno == EINTR))
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
      if (n < 0)
        into.clear();
      fd.reset();
    }
  }
};

// The child's standard input and the part of the payload not yet written.
struct InputStream {
  UniqueFd fd;  // non-blocking; reset once all is written or the child left
  std::string_view rest;

  void write_available(SigpipeBlock& sigpipe) {
    while (fd && !rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n >= 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      } else if (errno != EINTR) {
        if (errno == EPIPE)
          sigpipe.raised();
        fd.reset();  // the child stopped reading; that is its business
      }
    }
    fd.reset();
  }
};

// Bigger pipes mean fewer wake-ups when a child writes a lot. The result is
// deliberately ignored: a refusal (e.g. over the per-user pipe limit) only
// leaves the default size, which works as well, just slower.
void widen_pipe(const UniqueFd& fd) {
  constexpr int kPipeBytes = 1 << 20;
  set_pipe_capacity(fd.get(), kPipeBytes);
}

UniqueFd non_blocking(UniqueFd fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    throw system_error("fcntl O_NONBLOCK");
  return fd;
}

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll(), rounded up so that a wake-up
// never comes before it; -1 for no deadline.
int poll_timeout(std::optional<Clock::time_point> deadline, Clock::time_point now) {
  if (!deadline)
    return -1;
  if (*deadline <= now)
    return 0;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 1 << 30));
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a)
    return b;
  if (!b)
    return a;
  return std::min(*a, *b);
}

// Feeds, drains and watches one started child on the calling thread until
// it has exited and its output has ended (or its grace has run out),
// stopping it when the time limit or an interrupt says so.
class Supervision {
 public:
  Supervision(ChildProcess& child, const ChildSignalWatch& child_signals, const ChildLimits& limits,
              InputStream input, OutputStream out, OutputStream err)
      : child_(child),
        child_signals_(child_signals),
        limits_(limits),
        start_(Clock::now()),
        input_(std::move(input)),
        out_(std::move(out)),
        err_(std::move(err)) {
    if (limits_.time_limit)
      time_deadline_ = start_ + *limits_.time_limit;
  }

  // Runs to the end. Returns the signal that interrupted the run, or 0.
  int run(ChildResult& result) {
    SigpipeBlock sigpipe;
    input_.write_available(sigpipe);
    Ready ready;
    for (;;) {
      const auto now = Clock::now();
      // With a pidfd, the exit is looked for only once it has said so (and a
      // stopped child is not seen: it leads a session of its own there, out
      // of a terminal's reach).
      int suspended_by = 0;
      if (!exited_at_ && (ready.exit || child_.exit_fd() < 0)) {
        const ChildState state = child_.state();
        if (state.exited)
          exited_at_ = now;
        suspended_by = state.suspended_by;
      }
      if (exited_at_ && !out_.fd && !err_.fd)
        break;
      if (exited_at_ && now >= *exited_at_ + limits_.output_grace) {
        result.output_held_open = true;
        break;
      }
      if (!exited_at_)
        enforce_limits(now, ready.signalled_parent, suspended_by, result);
      else if (interrupted_by_ == 0 && (interrupted_by_ = interrupt_signal()) != 0)
        break;  // a stop is not kept waiting for the output grace
      else if (ready.signalled_parent)
        break;  // nor is a verdict that is known
      ready = wait_for_events(now);
      if (ready.input)
        input_.write_available(sigpipe);
      if (ready.out)
        out_.read_available();
      if (ready.err)
        err_.read_available();
    }
    result.duration = *exited_at_ - start_;
    return interrupted_by_;
  }

 private:
  // SIGTERM to the child's run, SIGKILL once the grace has passed. The
  // result keeps whom the first SIGTERM reached.
  void stop(Clock::time_point now, ChildResult& result) {
    const StopReach reach = child_.signal_run(SIGTERM);
    if (!stop_sent_)
      result.reach = reach;
    stop_sent_ = true;
    kill_deadline_ = now + limits_.kill_grace;
  }

  void enforce_limits(Clock::time_point now, bool signalled_parent, int suspended_by,
                      ChildResult& result) {
    if (interrupted_by_ == 0 && (interrupted_by_ = interrupt_signal()) != 0)
      stop(now, result);
    // Its verdict is known: waiting for the rest of the run tells nothing.
    if (signalled_parent && result.stopped == ChildStop::none) {
      result.stopped = ChildStop::signalled_parent;
      stop(now, result);
    }
    // A stopped child would wait for ever (SIGTTIN: it read the terminal);
    // continued, it acts on the SIGTERM.
    if (suspended_by != 0 && result.stopped == ChildStop::none) {
      result.stopped = ChildStop::suspended;
      result.suspended_by = suspended_by;
      stop(now, result);
      (void)child_.signal_run(SIGCONT);
    }
    if (time_deadline_ && now >= *time_deadline_) {
      time_deadline_.reset();
      if (result.stopped == ChildStop::none)
        result.stopped = ChildStop::time_limit;
      stop(now, result);
    }
    if (kill_deadline_ && now >= *kill_deadline_) {
      kill_deadline_.reset();
      (void)child_.signal_run(SIGKILL);
    }
  }

  // What poll() found ready (an end of stream and an error count as ready).
  struct Ready {
    bool input = false;
    bool out = false;
    bool err = false;
    bool exit = false;
    bool signalled_parent = false;
  };

  // Sleeps until a pipe, the exit, a stop signal or the next deadline needs
  // attention; says which descriptors did, so that only those are touched.
  Ready wait_for_events(Clock::time_point now) {
    std::array<pollfd, 6> fds{};
    std::size_t count = 0;
    const auto watch = [&](int fd, short events) {
      if (fd < 0)
        return -1;
      fds[count] = {fd, events, 0};
      return static_cast<int>(count++);
    };
    const int input = watch(input_.fd ? input_.fd.get() : -1, POLLOUT);
    const int out = watch(out_.fd ? out_.fd.get() : -1, POLLIN);
    const int err = watch(err_.fd ? err_.fd.get() : -1, POLLIN);
    auto deadline = exited_at_ ? std::optional(*exited_at_ + limits_.output_grace)
                               : earliest(time_deadline_, kill_deadline_);
    int exit = -1;
    const int signalled_parent = signal_seen_ ? -1 : watch(child_signals_.fd(), POLLIN);
    if (!exited_at_) {
      exit = watch(child_.exit_fd(), POLLIN);
      if (exit < 0)  // without an exit watch, look for the exit every few milliseconds
        deadline = earliest(deadline, now + std::chrono::milliseconds(10));
    }
    if (interrupted_by_ == 0)
      (void)watch(interrupt_fd(), POLLIN);
    Ready ready;
    if (::poll(fds.data(), count, poll_timeout(deadline, now)) < 0) {
      if (errno != EINTR)
        throw system_error("poll");
      return ready;
    }
    const auto fired = [&](int index) { return index >= 0 && fds[index].revents != 0; };
    ready.input = fired(input);
    ready.out = fired(out);
    ready.err = fired(err);
    ready.exit = fired(exit);
    ready.signalled_parent = fired(signalled_parent);
    signal_seen_ = signal_seen_ || ready.signalled_parent;
    return ready;
  }

  ChildProcess& child_;
  const ChildSignalWatch& child_signals_;
  bool signal_seen_ = false;  // the child's signal to this process was acted on
  bool stop_sent_ = false;    // SIGTERM went to the child's run
  const ChildLimits& limits_;
  const Clock::time_point start_;
  InputStream input_;
  OutputStream out_;
  OutputStream err_;
  std::optional<Clock::time_point> exited_at_;
  std::optional<Clock::time_point> time_deadline_;
  std::optional<Clock::time_point> kill_deadline_;
  int interrupted_by_ = 0;
};

// Set once a spawn has met the process limit for its whole retry time, and
// cleared by the next spawn that succeeds: meanwhile the limit is known, and
// a spawn that meets it fails at once instead of waiting again.
std::atomic<bool> g_at_process_limit{false};

std::optional<std::uint64_t> process_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Waits `delay`, or less when a stop signal arrives; then throws for it.
void back_off(std::chrono::milliseconds delay) {
  pollfd stop{interrupt_fd(), POLLIN, 0};
  if (::poll(&stop, stop.fd >= 0 ? 1 : 0, static_cast<int>(delay.count())) < 0 && errno != EINTR)
    throw system_error("poll");
  throw_if_interrupted();
}

// Calls `start` until it starts the child. A spawn failing with EAGAIN
// means this user is at its process limit, which a process ending elsewhere
// may lift within moments: retried with doubling delays for about a second,
// then ProcessLimitReached. Other errors pass through at once.
void start_within_process_limit(const std::function<void()>& start, const std::string& program) {
  constexpr std::chrono::milliseconds kRetryTime{1000};
  const auto deadline = Clock::now() + kRetryTime;
  std::chrono::milliseconds delay{5};
  for (;;) {
    try {
      start();
      g_at_process_limit.store(false);
      return;
    } catch (const std::system_error& error) {
      if (error.code() != std::errc::resource_unavailable_try_again)
        throw;
    }
    const auto now = Clock::now();
    if (g_at_process_limit.load() || now >= deadline) {
      const bool known = g_at_process_limit.exchange(true);
      throw ProcessLimitReached(program, process_limit(),
                                known ? LimitNotice::repeated : LimitNotice::first);
    }
    back_off(std::min(delay, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    delay *= 2;
  }
}

std::vector<char*> c_strings(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> pointers;
  if (!first.empty())
    pointers.push_back(const_cast<char*>(first.c_str()));
  for (const auto& s : rest) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

TimeLimitStop time_limit_stop() {
  // The whole group gets SIGTERM, so that what the child started stops with
  // it (and whatever of its run left the group: StopReach), then SIGKILL
  // once the grace has passed.
  return TimeLimitStop::term_then_kill;
}

const char* child_start_call() {
  return "posix_spawn";
}

bool posix_signals() {
  return true;
}

ChildResult run_child(const ChildSpec& launch) {
  throw_if_interrupted();
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  Pipe errors = make_pipe();
  widen_pipe(output.write);
  widen_pipe(errors.write);

  SpawnActions actions;
  actions.dup2(input.read.get(), STDIN_FILENO);
  actions.dup2(output.write.get(), STDOUT_FILENO);
  actions.dup2(errors.write.get(), STDERR_FILENO);
  actions.close_from(STDERR_FILENO + 1);
  SpawnAttributes attributes;

  auto argv = c_strings(launch.program, launch.arguments);
  auto envp = c_strings("", launch.environment);
  std::optional<ChildProcess> started;
  // Outlives the child's reaping: processes it started may signal until
  // they are swept.
  std::optional<ChildSignalWatch> child_signals;
  start_within_process_limit(
      [&] {
        child_signals.emplace([&] {
          started.emplace([&] {
            pid_t pid = 0;
            const auto no_pipe_half_made = hold_off_pipe_creation();
            if (const int rc = posix_spawn(&pid, launch.program.c_str(), actions.get(),
                                           attributes.get(), argv.data(), envp.data());
                rc != 0) {
              throw system_error("posix_spawn " + launch.program, rc);
            }
            return pid;
          });
          return started->pid();
        });
      },
      launch.program);
  ChildProcess& child = *started;
  input.read.reset();
  output.write.reset();
  errors.write.reset();

  ChildResult result;
  const std::string_view payload = launch.input ? std::string_view(*launch.input) : "";
  Supervision supervision(child, *child_signals, launch.limits,
                          {non_blocking(std::move(input.write)), payload},
                          {non_blocking(std::move(output.read)), result.out},
                          {non_blocking(std::move(errors.read)), result.err});
  const int interrupted_by = supervision.run(result);
  const pid_t group = child.group();
  result.status = child.reap();
  result.escapees = stop_leftovers(group, launch.limits.kill_grace);
  if (interrupted_by != 0)
    throw current_interruption();
  result.signal_to_parent = child_signals->first_sent();
  return result;
}

Escapees stop_adopted_processes(std::chrono::milliseconds grace) {
  return stop_leftovers(0, grace);
}

ProcessLimitReached::ProcessLimitReached(const std::string& program,
                                         std::optional<std::uint64_t> limit, LimitNotice notice)
    : std::system_error(EAGAIN, std::generic_category(), "posix_spawn " + program),
      limit_(limit),
      notice_(notice) {}

}  // namespace platform
