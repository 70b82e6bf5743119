#include "platform/posix/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/interrupt.h"
#include "platform/posix/exit_watch.h"
#include "platform/posix/in_flight_registry.h"
#include "platform/posix/signal_watch.h"
#include "platform/process_start.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// A clean-up that keeps finding new processes (a fork bomb) gives up here.
constexpr int kMaxRounds = 64;

// What /proc says of one process: its state letter, parent and group.
struct ProcessStat {
  char state = '?';
  ProcessId parent = 0;
  ProcessId group = 0;
};

// Reads a small /proc file whole; none when it cannot be read (the process
// is gone, or /proc lacks the file).
std::optional<std::string> read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<ProcessStat> stat_of(ProcessId pid) {
  const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in parentheses and may hold anything.
  const std::size_t close = text ? text->rfind(')') : std::string::npos;
  if (close == std::string::npos || close + 2 >= text->size())
    return std::nullopt;
  ProcessStat stat;
  stat.state = (*text)[close + 2];
  const char* cursor = text->data() + close + 3;
  const char* end = text->data() + text->size();
  for (ProcessId* field : {&stat.parent, &stat.group}) {
    while (cursor < end && *cursor == ' ') ++cursor;
    const auto [next, error] = std::from_chars(cursor, end, *field);
    if (error != std::errc())
      return std::nullopt;
    cursor = next;
  }
  return stat;
}

// The threads of this process that started children (note_spawning_thread).
std::mutex g_spawning_mutex;
std::set<pid_t> g_spawning_threads;  // guarded by g_spawning_mutex

// Where this process's children are listed: the main thread, which adopts
// orphans and inherits the children of threads that end, and the threads
// that started children. Reading every thread's list would cost as much
// as there are worker threads.
std::vector<std::string> own_task_lists() {
  std::vector<std::string> lists{"/proc/self/task/" + std::to_string(::getpid()) + "/children"};
  std::lock_guard lock(g_spawning_mutex);
  for (const pid_t tid : g_spawning_threads) {
    if (tid != ::getpid())
      lists.push_back("/proc/self/task/" + std::to_string(tid) + "/children");
  }
  return lists;
}

// The children of every thread of `pid` ("self" for this process: of the
// threads that may have any), from /proc/PID/task/TID/children. None when
// the kernel does not list them.
std::optional<std::vector<ProcessId>> children_of(const std::string& pid) {
  std::vector<ProcessId> children;
  std::error_code error;
  bool listed = false;
  std::vector<std::string> lists;
  if (pid == "self") {
    lists = own_task_lists();
  } else {
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error))
      lists.push_back((task.path() / "children").string());
  }
  for (const auto& list : lists) {
    const auto text = read_proc_file(list);
    if (!text)
      continue;
    listed = true;
    const char* cursor = text->data();
    const char* end = cursor + text->size();
    while (cursor < end) {
      ProcessId child = 0;
      const auto [next, parse_error] = std::from_chars(cursor, end, child);
      if (parse_error == std::errc())
        children.push_back(child);
      cursor = next + 1;
    }
  }
  if (!listed && pid == "self")
    return std::nullopt;
  return children;
}

// One leftover: a process this process adopted, or a descendant of one.
struct Leftover {
  ProcessId pid = 0;
  ProcessStat stat;
  UniqueFd handle;  // a pidfd: signals through it cannot reach a reused pid
  bool adopted = false;

  bool alive() const { return stat.state != 'Z' && stat.state != 'X'; }

  // True when the signal was sent: false for a process that has ended.
  bool signal(int signal_number) const {
    if (handle)
      return signal_watched(handle, signal_number);
    // An unreaped child's pid cannot be reused.
    return adopted && ::kill(pid, signal_number) == 0;
  }
};

// Looks at `pid`, expected to be a child of `parent`. The pidfd is opened
// before the check, so that it names the process that was checked.
std::optional<Leftover> look_at(ProcessId pid, ProcessId parent, bool adopted) {
  Leftover leftover{.pid = pid, .stat = {}, .handle = open_exit_watch(pid), .adopted = adopted};
  const auto stat = stat_of(pid);
  if (!stat || stat->parent != parent)
    return std::nullopt;
  leftover.stat = *stat;
  return leftover;
}

// Adds the children of `parent` to `found`.
void add_children(ProcessId parent, std::vector<Leftover>& found) {
  for (const ProcessId pid :
       children_of(std::to_string(parent)).value_or(std::vector<ProcessId>{})) {
    if (auto leftover = look_at(pid, parent, false))
      found.push_back(std::move(*leftover));
  }
}

// `found` and, after it, the descendants of its processes, parents before
// children. A tree that keeps growing (a fork bomb) is cut at 100000.
void add_descendants(std::vector<Leftover>& found) {
  for (std::size_t next = 0; next < found.size() && found.size() < 100000; ++next)
    add_children(found[next].pid, found);
}

// This process's children but `except`, as adopted orphans.
std::optional<std::vector<Leftover>> adopted_children(ProcessId except) {
  const auto direct = children_of("self");
  if (!direct)
    return std::nullopt;
  std::vector<Leftover> found;
  for (const ProcessId pid : *direct) {
    if (pid == except)
      continue;
    if (auto leftover = look_at(pid, ::getpid(), true))
      found.push_back(std::move(*leftover));
  }
  return found;
}

// This process's children that no run has registered, and their
// descendants, parents before children. Called under the registry's lock,
// while no run is in flight.
std::optional<std::vector<Leftover>> adopted_tree() {
  auto found = adopted_children(0);
  if (found)
    add_descendants(*found);
  return found;
}

// None while a run is in flight: its processes may be among the children.
std::optional<std::vector<Leftover>> leftovers_now(Escapees& result) {
  const auto lock = lock_registry_when_idle();
  if (!lock.owns_lock())
    return std::nullopt;
  auto found = adopted_tree();
  if (!found)
    result.watch = EscapeWatch::not_possible;
  return found;
}

bool has_ended(const Leftover& leftover) {
  if (leftover.handle) {
    pollfd watch{leftover.handle.get(), POLLIN, 0};
    return ::poll(&watch, 1, 0) > 0;
  }
  const auto stat = stat_of(leftover.pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

// Waits until every leftover has ended, the deadline passes or a stop
// signal arrives. pidfds turn readable at the exit; processes without one
// are looked at every 10 ms.
void wait_for_end(const std::vector<Leftover>& leftovers,
                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::vector<pollfd> fds;
    bool unwatched = false;
    for (const auto& leftover : leftovers) {
      if (has_ended(leftover))
        continue;
      if (leftover.handle)
        fds.push_back({leftover.handle.get(), POLLIN, 0});
      else
        unwatched = true;
    }
    if (fds.empty() && !unwatched)
      return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || interrupt_signal() != 0)
      return;
    if (interrupt_fd() >= 0)
      fds.push_back({interrupt_fd(), POLLIN, 0});
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (unwatched)
      wait = std::min(wait, std::chrono::milliseconds(10));
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR)
      return;
  }
}

void reap_adopted(const std::vector<Leftover>& leftovers) {
  for (const auto& leftover : leftovers) {
    if (!leftover.adopted)
      continue;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(leftover.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == leftover.pid)
      note_reaped_descendant(reaped);
  }
}

}  // namespace

void note_spawning_thread() {
  const pid_t tid = ::gettid();
  std::lock_guard lock(g_spawning_mutex);
  g_spawning_threads.insert(tid);
}

std::vector<ProcessId> lineage_of(ProcessId pid) {
  constexpr std::size_t kMaxDepth = 4096;  // parents change under a walk; it must end
  std::vector<ProcessId> lineage;
  for (ProcessId next = pid; next > 1 && lineage.size() < kMaxDepth;) {
    const auto stat = stat_of(next);
    // While it is being reaped a process no longer names its parent (a
    // zombie of parent 0, or 'X'): it is gone.
    if (!stat || stat->state == 'X' || (stat->state == 'Z' && stat->parent == 0))
      break;
    lineage.push_back(next);
    next = stat->parent;
  }
  return lineage;
}

void kill_descendants_now() noexcept {
  try {
    std::vector<ProcessId> found = children_of("self").value_or(std::vector<ProcessId>{});
    for (std::size_t next = 0; next < found.size() && found.size() < 100000; ++next) {
      const auto more = children_of(std::to_string(found[next]));
      if (more)
        found.insert(found.end(), more->begin(), more->end());
    }
    for (const ProcessId pid : found) (void)::kill(pid, SIGKILL);
  } catch (...) {
    // Out of memory at the very end: nothing more can be done.
  }
}

std::size_t signal_tree_outside_group(ProcessId child, ProcessId group, int signal_number) {
  std::vector<Leftover> found;
  add_children(child, found);
  {
    // While other runs are in flight, an adopted orphan may be theirs.
    const auto lock = lock_registry_when_only(child);
    if (lock.owns_lock()) {
      auto adopted = adopted_children(child);
      if (adopted)
        std::move(adopted->begin(), adopted->end(), std::back_inserter(found));
    }
  }
  add_descendants(found);
  std::size_t signalled = 0;
  for (const auto& process : found) {
    if (process.alive() && process.stat.group != group && process.signal(signal_number))
      ++signalled;
  }
  return signalled;
}

Escapees stop_leftovers(ProcessId group, std::chrono::milliseconds grace) {
  Escapees result;
  if (start_state().orphans != OrphanAdoption::adopted) {
    result.watch = EscapeWatch::not_possible;
    return result;
  }
  std::set<ProcessId> counted;
  for (int round = 0; round < kMaxRounds; ++round) {
    auto found = leftovers_now(result);
    if (!found || found->empty())
      break;
    const auto outside = [group](const Leftover& leftover) { return leftover.stat.group != group; };
    for (const auto& leftover : *found) {
      if (leftover.alive() && outside(leftover) && counted.insert(leftover.pid).second)
        ++result.stopped;
    }
    // The first round gets the grace; what turns up later had its chance.
    if (round == 0 && grace.count() > 0) {
      for (const auto& leftover : *found) {
        if (!leftover.alive())
          continue;
        (void)leftover.signal(SIGTERM);
        if (outside(leftover))
          result.last_signal = EscapeSignal::term;
      }
      wait_for_end(*found, std::chrono::steady_clock::now() + grace);
    }
    for (const auto& leftover : *found) {
      if (has_ended(leftover))
        continue;
      (void)leftover.signal(SIGKILL);
      if (outside(leftover) && result.last_signal != EscapeSignal::kill)
        result.last_signal =
            round == 0 && grace.count() > 0 ? EscapeSignal::kill : EscapeSignal::kill_at_once;
    }
    reap_adopted(*found);
  }
  return result;
}

}  // namespace platform
