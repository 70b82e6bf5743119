#include "testkit/environment_lock.h"

#include <atomic>
#include <exception>

namespace testkit {
namespace {

// The gate's steps: set by main before the cases start, read by every
// acquisition on any thread.
constinit std::atomic<void (*)()> g_await_turn{nullptr};
constinit std::atomic<void (*)()> g_refuse_if_stopping{nullptr};

void call_step(const std::atomic<void (*)()>& step) {
  if (const auto function = step.load())
    function();
}

// The mutex, taken once the gate lets the caller through: a test runner
// hands it out to cases in run order whatever the number of threads.
std::unique_lock<std::recursive_mutex> lock_in_turn(std::recursive_mutex& mutex) {
  call_step(g_await_turn);
  return std::unique_lock(mutex);
}

}  // namespace

constinit PoisonableLock environment_lock;

void set_lock_gate(LockGate gate) {
  g_await_turn.store(gate.await_turn);
  g_refuse_if_stopping.store(gate.refuse_if_stopping);
}

PoisonableLock::Holder::Holder(PoisonableLock& lock)
    : lock_(lock),
      guard_(lock_in_turn(lock.mutex_)),
      exceptions_at_acquire_(std::uncaught_exceptions()) {
  // A test that waited here while the run was being stopped must not start;
  // the lock is released again as the constructor unwinds.
  call_step(g_refuse_if_stopping);
}

PoisonableLock::Holder::~Holder() {
  // The poison is only a record: later holders ignore it and go on.
  if (std::uncaught_exceptions() > exceptions_at_acquire_)
    lock_.poisoned_ = true;
}

bool PoisonableLock::poisoned() const {
  std::lock_guard guard(mutex_);
  return poisoned_;
}

}  // namespace testkit
