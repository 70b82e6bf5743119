/*
 * Registers the pids of running children under one mutex; a caller whose returned lock owns it
 * keeps children from starting or deregistering meanwhile.
 */
#include "platform/posix/process_tree.h"

#include <mutex>
#include <set>

#include "platform/posix/in_flight_registry.h"

namespace platform {
namespace {

std::mutex g_registry_mutex;
std::multiset<ProcessId> g_in_flight;  // guarded by g_registry_mutex

}  // namespace

std::unique_lock<std::mutex> lock_registry_when_idle() {
  std::unique_lock lock(g_registry_mutex);
  if (!g_in_flight.empty())
    lock.unlock();
  return lock;
}

std::unique_lock<std::mutex> lock_registry_when_only(ProcessId pid) {
  std::unique_lock lock(g_registry_mutex);
  if (g_in_flight.size() != 1 || *g_in_flight.begin() != pid)
    lock.unlock();
  return lock;
}

InFlightChild::InFlightChild(const std::function<ProcessId()>& start) {
  note_spawning_thread();
  std::lock_guard lock(g_registry_mutex);
  // Starting under the lock leaves no moment when a sweep could find the child unregistered.
  pid_ = start();
  g_in_flight.insert(pid_);
}

InFlightChild::~InFlightChild() {
  std::lock_guard lock(g_registry_mutex);
  // Erasing by iterator drops one entry; a reused pid may be registered twice.
  g_in_flight.erase(g_in_flight.find(pid_));
}

}  // namespace platform
