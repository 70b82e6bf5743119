#include "platform/posix/process_tree.h"

#include <signal.h>

#include <cerrno>

namespace platform {

// Nothing is swept here, so nothing needs to know the threads.
void note_spawning_thread() {}

// No portable call tells another process's parent.
std::vector<ProcessId> lineage_of(ProcessId pid) {
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH))
    return {};
  return {pid};
}

// Without /proc's lists of children there is no portable way to walk a
// process's descendants: what a child leaves in its own process group is
// stopped with the group (subprocess.cpp), and nothing else can be found.
void kill_descendants_now() noexcept {}

// No portable call lists a process's children: only what stays in the
// child's group is reached, with the group.
std::size_t signal_tree_outside_group(ProcessId, ProcessId, int) {
  return 0;
}

// Orphans are never adopted here (orphan_adoption_portable.cpp), so whatever
// left the child's process group is out of reach; the result says so.
Escapees stop_leftovers(ProcessId, std::chrono::milliseconds) {
  Escapees result;
  result.watch = EscapeWatch::not_possible;
  return result;
}

}  // namespace platform
