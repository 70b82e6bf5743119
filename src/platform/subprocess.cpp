#include "platform/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

extern char** environ;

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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw system_error("pipe2");
  UniqueFd read(fds[0]);
  UniqueFd write(fds[1]);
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
  void close_from(int lowest) {
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, lowest); rc != 0) {
      throw system_error("posix_spawn_file_actions_addclosefrom_np", rc);
    }
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The child starts with no blocked signals and default dispositions,
// whatever this process or the spawning thread has set up.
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
    check(posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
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

// Owns a started child until it has been reaped. If the run is abandoned
// (an exception after the spawn), the child is killed and reaped so that no
// process or zombie outlives the run.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  ExitStatus wait() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) >= 0)
        break;
      if (errno != EINTR)
        throw system_error("waitpid");
    }
    pid_ = 0;
    if (WIFSIGNALED(status))
      return ExitStatus::signaled(WTERMSIG(status));
    return ExitStatus::exited(WEXITSTATUS(status));
  }

 private:
  pid_t pid_;
};

// Writes all of `bytes` unless the reader goes away. SIGPIPE is blocked on
// this thread only; a SIGPIPE raised by our write is then pending for this
// thread and is consumed before the thread ends, so it never reaches the
// process (whose other threads may not block it).
void write_input(UniqueFd fd, const std::string& bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::string_view rest = bytes;
  bool broken = false;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      broken = errno == EPIPE;
      break;  // the child stopped reading; that is its business
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.reset();
  if (broken) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
}

// Asks for huge pages behind the page-aligned interior of a fresh, untouched
// buffer. On a VM the first touch of each 4 KiB page is what capturing
// megabytes costs most; 2 MiB pages cut those faults 512-fold. The result is
// deliberately ignored: without transparent huge pages the advice is refused
// and the buffer simply stays on small pages.
void advise_huge_pages(char* data, std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (size < kHugePage)
    return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin)
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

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

// Reads `fd` to its end, mostly straight into `into`'s heap storage: a big
// buffer on this short-lived thread's stack would be fresh pages, faulted in
// anew for every run. When `into` is full, a one-page read decides whether
// it must grow at all, so an output that fills its buffer exactly (or an
// empty one) costs no extra copy. A read error leaves the stream empty.
void read_all(UniqueFd fd, std::string& into) {
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  constexpr std::size_t kPage = 4096;
  for (;;) {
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
    if (n == 0)
      return;
    if (n < 0 && errno != EINTR) {
      into.clear();
      return;
    }
  }
}

// Bigger pipes mean fewer wake-ups when a child writes a lot. The result is
// deliberately ignored: a refusal (e.g. over the per-user pipe limit) only
// leaves the default size, which works as well, just slower.
void widen_pipe(const UniqueFd& fd) {
  constexpr int kPipeBytes = 1 << 20;
  (void)::fcntl(fd.get(), F_SETPIPE_SZ, kPipeBytes);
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

std::optional<int> ExitStatus::code() const {
  if (signal_ != 0)
    return std::nullopt;
  return code_;
}

std::optional<int> ExitStatus::signal() const {
  if (signal_ == 0)
    return std::nullopt;
  return signal_;
}

std::string ExitStatus::describe() const {
  if (signal_ == 0)
    return fmt::format("exit status: {}", code_);
  const char* name = sigabbrev_np(signal_);
  if (name == nullptr)
    return fmt::format("signal: {}", signal_);
  return fmt::format("signal: {} (SIG{})", signal_, name);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

ChildResult run_child(const ChildSpec& launch) {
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
  ChildResult result;
  // Threads are declared before the child: on an abandoned run the child is
  // killed first, which ends the pipes, so the threads can then be joined.
  std::jthread writer;
  std::jthread out_reader;
  std::jthread err_reader;
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, launch.program.c_str(), actions.get(), attributes.get(),
                           argv.data(), envp.data());
      rc != 0) {
    throw system_error("posix_spawn " + launch.program, rc);
  }
  ChildProcess child(pid);
  input.read.reset();
  output.write.reset();
  errors.write.reset();

  if (launch.input) {
    writer = std::jthread(write_input, std::move(input.write), std::cref(*launch.input));
  } else {
    input.write.reset();
  }
  out_reader = std::jthread(read_all, std::move(output.read), std::ref(result.out));
  err_reader = std::jthread(read_all, std::move(errors.read), std::ref(result.err));

  if (writer.joinable())
    writer.join();
  out_reader.join();
  err_reader.join();
  result.status = child.wait();
  return result;
}

}  // namespace platform
