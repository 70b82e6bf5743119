#include "runner/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace runner {
namespace {

using Clock = std::chrono::steady_clock;

// A case that runs longer than this gets a warning; only --timeout stops it.
constexpr std::chrono::seconds kSlowCase{60};

class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t count, PoolJobs& jobs)
      : count_(count), jobs_(jobs), slots_(std::max<std::size_t>(1, std::min(threads, count))) {}

  std::size_t run() {
    {
      std::vector<std::jthread> workers = start_workers();
      if (workers.empty()) {
        // No worker to run the jobs: the calling thread does.
        {
          std::lock_guard lock(mutex_);
          active_workers_ = 1;
        }
        work(0);
      } else {
        watch();
      }
    }  // jthreads join here
    return std::min(count_, next_.load());
  }

 private:
  struct Slot {
    std::size_t job = 0;
    Clock::time_point started;
    bool busy = false;
    bool warned = false;
  };

  // Starts a worker per slot, each held at the gate until every worker that
  // can exist does; a shortfall means fewer workers. Returns those that run
  // the jobs (none: the calling thread must).
  std::vector<std::jthread> start_workers() {
    std::vector<std::jthread> workers;
    std::optional<std::string> shortfall;
    for (std::size_t slot = 0; slot < slots_.size() && !shortfall; ++slot) {
      try {
        workers.emplace_back([this, slot] {
          if (pass_gate(slot))
            work(slot);
        });
      } catch (const std::system_error& error) {
        shortfall = error.what();
      }
    }
    const std::size_t usable =
        shortfall ? fewer_workers(workers.size(), *shortfall) : workers.size();
    let_go_all_but(usable);
    workers.resize(usable);  // joins those let go before any job starts
    jobs_.workers_ready(std::max<std::size_t>(1, usable));
    open_gate();
    return workers;
  }

  // A thread could not be created: this process is at its thread limit, yet
  // the cases still need room for what they start (child processes), so one
  // created worker is let go as well. Says so once; returns how many work.
  std::size_t fewer_workers(std::size_t created, const std::string& reason) {
    const std::size_t usable = created == 0 ? 0 : created - 1;
    std::cerr << fmt::format(
        "warning: could start only {} of {} worker threads ({}); running the cases on {}\n",
        created, slots_.size(), reason,
        usable == 0 ? std::string("the main thread") : fmt::format("{} of them", usable));
    return usable;
  }

  // Workers wait at the gate until every worker thread that can exist does,
  // so that a shortfall is known, and dealt with, before any job starts.
  void let_go_all_but(std::size_t workers) {
    std::lock_guard lock(mutex_);
    allowed_workers_ = workers;
    active_workers_ = workers;
    decided_ = true;
    gate_.notify_all();
  }

  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    gate_.notify_all();
  }

  // False for a worker that is let go: it ends without running a job.
  bool pass_gate(std::size_t slot) {
    std::unique_lock lock(mutex_);
    gate_.wait(lock, [this] { return decided_; });
    if (slot >= allowed_workers_)
      return false;
    gate_.wait(lock, [this] { return gate_open_; });
    return true;
  }

  void work(std::size_t slot) {
    for (;;) {
      if (jobs_.stop_starting())
        break;
      const std::size_t job = next_.fetch_add(1);
      if (job >= count_)
        break;
      {
        std::lock_guard lock(mutex_);
        slots_[slot] = {.job = job, .started = Clock::now(), .busy = true, .warned = false};
        jobs_.started(job);
      }
      CaseReport report = jobs_.execute(job);
      std::lock_guard lock(mutex_);
      slots_[slot].busy = false;
      jobs_.finished(std::move(report));
    }
    std::lock_guard lock(mutex_);
    --active_workers_;
    finished_.notify_one();
  }

  void watch() {
    std::unique_lock lock(mutex_);
    while (active_workers_ > 0) {
      finished_.wait_for(lock, std::chrono::seconds(1));
      for (auto& slot : slots_) {
        if (slot.busy && !slot.warned && Clock::now() - slot.started > kSlowCase) {
          slot.warned = true;
          jobs_.slow(slot.job, std::chrono::duration<double>(Clock::now() - slot.started).count());
        }
      }
    }
  }

  const std::size_t count_;
  PoolJobs& jobs_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::condition_variable gate_;
  bool decided_ = false;             // guarded by mutex_
  bool gate_open_ = false;           // guarded by mutex_
  std::size_t allowed_workers_ = 0;  // written under mutex_ before the gate opens
  std::size_t active_workers_ = 0;   // guarded by mutex_
  std::atomic<std::size_t> next_{0};
  std::vector<Slot> slots_;  // guarded by mutex_
};

}  // namespace

std::size_t run_on_worker_pool(std::size_t threads, std::size_t count, PoolJobs& jobs) {
  return WorkerPool(threads, count, jobs).run();
}

}  // namespace runner
