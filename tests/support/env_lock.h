#pragma once
// The one lock of the suite. Every case changes this process's environment
// and its kiv child inherits it, so case bodies must run one at a time.

#include <mutex>

namespace suite {

/// A mutex that remembers when a holder unwound with a failure (it is then
/// poisoned) and is still handed to the next caller as if it were free.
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
    std::unique_lock<std::mutex> guard_;
    int exceptions_at_acquire_;
  };

  /// Blocks until the lock is free and returns its holder. A poisoned lock
  /// is taken over silently. Once the run is being stopped (a stop signal),
  /// throws testrunner::CaseNotStarted instead of handing the lock over.
  [[nodiscard]] Holder acquire() { return Holder(*this); }

  /// True once some holder unwound with a failure. Only for tests.
  bool poisoned() const;

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only while mutex_ is held
};

/// The lock every case frame takes first and releases last.
extern PoisonableLock env_lock;

}  // namespace suite
