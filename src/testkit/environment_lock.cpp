#include "testkit/environment_lock.h"

#include <exception>

#include "runner/runner.h"

namespace testkit {
namespace {

// The mutex, taken once the running case's turn has come: cases get the
// lock in run order whatever the number of threads.
std::unique_lock<std::recursive_mutex> lock_in_turn(std::recursive_mutex& mutex) {
  runner::await_turn();
  return std::unique_lock(mutex);
}

}  // namespace

constinit PoisonableLock environment_lock;

PoisonableLock::Holder::Holder(PoisonableLock& lock)
    : lock_(lock),
      guard_(lock_in_turn(lock.mutex_)),
      exceptions_at_acquire_(std::uncaught_exceptions()) {
  // A test that waited here while the run was being stopped must not start;
  // the lock is released again as the constructor unwinds.
  runner::throw_if_run_stopping();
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
