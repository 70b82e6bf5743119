#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "runner/check.h"
#include "runner/registration.h"
#include "support/env_guard.h"
#include "support/test_home.h"
#include "testkit/environment_lock.h"

namespace {

using testkit::PoisonableLock;

// Acquires `lock` on a thread of its own and waits for that. A lock that was
// never released would block the thread forever, so the wait is bounded and
// the thread left behind; `lock` must outlive the process, hence static locks.
bool acquired_by_another_thread(PoisonableLock& lock) {
  std::packaged_task<void()> task([&lock] { auto holder = lock.acquire(); });
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// Holds `lock` while an exception unwinds through the holder.
void throw_while_holding(PoisonableLock& lock) {
  try {
    auto holder = lock.acquire();
    throw std::runtime_error("case failed");
  } catch (const std::runtime_error&) {
  }
}

UNIT_TEST(env_lock_is_poisoned_by_a_holder_that_unwinds_and_is_taken_over) {
  static PoisonableLock lock;
  { auto clean = lock.acquire(); }
  CHECK_MSG(!lock.poisoned(), "a holder that ends normally leaves no poison");

  std::thread(throw_while_holding, std::ref(lock)).join();
  CHECK_MSG(lock.poisoned(), "a holder that unwinds poisons the lock");
  CHECK_MSG(acquired_by_another_thread(lock), "a poisoned lock is handed to the next caller");
  { auto again = lock.acquire(); }
  CHECK_MSG(lock.poisoned(), "the poison stays a record; later holders ignore it");
}

UNIT_TEST(env_lock_is_poisoned_by_a_failed_check_but_not_by_a_caught_error) {
  static PoisonableLock lock;
  {
    auto holder = lock.acquire();
    try {
      throw std::runtime_error("handled inside the frame");
    } catch (const std::runtime_error&) {
    }
  }
  CHECK_MSG(!lock.poisoned(), "an error caught while holding does not poison");

  try {
    auto holder = lock.acquire();
    CHECK_MSG(false, "a check fails while the lock is held");
  } catch (const runner::CheckFailure&) {
  }
  CHECK_MSG(lock.poisoned(), "a failed check unwinding through the holder poisons");
  CHECK_MSG(acquired_by_another_thread(lock), "and the lock is free for the next case");
}

// Takes the lock in a destructor that runs while another exception unwinds.
struct AcquiresWhileUnwinding {
  PoisonableLock& lock;
  ~AcquiresWhileUnwinding() { auto holder = lock.acquire(); }
};

UNIT_TEST(env_lock_taken_during_unwinding_and_released_normally_is_not_poisoned) {
  static PoisonableLock lock;
  try {
    AcquiresWhileUnwinding cleanup{lock};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  CHECK_MSG(!lock.poisoned(), "only an exception thrown after the acquisition poisons");
}

UNIT_TEST(env_lock_frame_that_fails_on_a_worker_leaves_the_global_lock_usable) {
  std::filesystem::path home;
  std::thread([&home] {
    try {
      auto holder = support::env_lock.acquire();
      support::TestHome frame_home;
      home = frame_home.path();
      runner::fail("first check of the case fails");
    } catch (const runner::CheckFailure&) {
    }
  }).join();
  CHECK_MSG(!home.empty() && !std::filesystem::exists(home), "the failed frame's home is gone");
  CHECK_MSG(support::env_lock.poisoned(), "the failed frame poisoned env_lock");
  CHECK_MSG(acquired_by_another_thread(support::env_lock), "the next case gets env_lock");
}

}  // namespace
