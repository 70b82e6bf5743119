#pragma once
// The one lock of each test program: every test that changes this process's
// environment, or reads it where another test may change it, holds it.

#include <mutex>

namespace testkit {

/// A mutex that remembers when a holder unwound with a failure (it is then
/// poisoned) and is still handed to the next caller as if it were free. A
/// thread that holds it may take it again (a test holding it may create a
/// scratch directory, which takes it to read TMPDIR).
class PoisonableLock {
 public:
  /// Holds the lock until destroyed; marks it poisoned if destroyed while
  /// an exception thrown after the acquisition is unwinding.
  class Holder {
   public:
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder();

   private:
    friend class PoisonableLock;
    explicit Holder(PoisonableLock& lock);
    PoisonableLock& lock_;
    std::unique_lock<std::recursive_mutex> guard_;
    int exceptions_at_acquire_;
  };

  /// Blocks until the gate lets the caller through and the lock is free,
  /// and returns its holder. A poisoned lock is taken over silently. Throws
  /// what the gate's refusal throws (runner::refuse_if_run_stopping's
  /// CaseNotStarted once the run is being stopped) instead of handing the
  /// lock over.
  [[nodiscard]] Holder acquire() { return Holder(*this); }

  /// True once some holder unwound with a failure. Only for tests.
  bool poisoned() const;

 private:
  mutable std::recursive_mutex mutex_;
  bool poisoned_ = false;  // written and read only while mutex_ is held
};

/// The steps every PoisonableLock of this process takes around handing
/// itself over, so that a test runner can order its cases: `await_turn`
/// blocks until the caller may take a lock; `refuse_if_stopping`, called
/// with the lock held, may throw to refuse it (the lock is released as the
/// holder unwinds). A step left null does nothing. A test program's main
/// hands it the runner's turns (runner/case_context.h); the kit itself
/// knows no runner.
struct LockGate {
  void (*await_turn)() = nullptr;
  void (*refuse_if_stopping)() = nullptr;
};

/// Makes `gate` the gate of every PoisonableLock of this process. Call it
/// before any thread takes a lock (main does, before the run). Never throws.
void set_lock_gate(LockGate gate);

/// This process's environment lock; constant-initialised, so usable from
/// any static context without a start-up step.
extern PoisonableLock environment_lock;

}  // namespace testkit
