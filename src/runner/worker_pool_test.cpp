// The worker pool on its own: every job runs once, the events around each
// job come one at a time, and a stop keeps further jobs from starting.

#include "runner/worker_pool.h"

#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

using runner::CaseReport;

// Records what the pool asks of it; `stop_after` jobs finished, no further
// job may start.
class RecordingJobs : public runner::PoolJobs {
 public:
  explicit RecordingJobs(std::size_t count,
                         std::size_t stop_after = std::numeric_limits<std::size_t>::max())
      : runs_(count), stop_after_(stop_after) {}

  bool stop_starting() override { return finished_.load() >= stop_after_; }
  void workers_ready(std::size_t workers) override {
    ++ready_calls;
    workers_ = workers;
    started_before_ready = started_jobs.size();
  }
  void started(std::size_t job) override {
    enter_event();
    started_jobs.push_back(job);
    in_event_ = false;
  }
  CaseReport execute(std::size_t job) override {
    ++runs_[job];
    CaseReport report;
    report.name = std::to_string(job);
    return report;
  }
  void finished(CaseReport report) override {
    enter_event();
    finished_names.push_back(report.name);
    ++finished_;
    in_event_ = false;
  }
  void slow(std::size_t, double) override { ++slow_calls; }

  std::vector<std::size_t> runs() const {
    std::vector<std::size_t> counts;
    for (const auto& runs : runs_) counts.push_back(runs.load());
    return counts;
  }
  std::size_t workers() const { return workers_; }
  std::size_t overlapping_events() const { return overlaps_.load(); }

  std::size_t ready_calls = 0;
  std::size_t started_before_ready = 0;
  std::vector<std::size_t> started_jobs;
  std::vector<std::string> finished_names;
  std::size_t slow_calls = 0;

 private:
  // Counted rather than checked here: a failed check on a worker would end the process.
  void enter_event() {
    if (in_event_.exchange(true))
      ++overlaps_;
  }

  std::vector<std::atomic<std::size_t>> runs_;
  std::size_t stop_after_;
  std::size_t workers_ = 0;
  std::atomic<std::size_t> finished_{0};
  std::atomic<bool> in_event_{false};
  std::atomic<std::size_t> overlaps_{0};
};

struct PoolRow {
  std::string what;
  std::size_t threads;
  std::size_t count;
  std::size_t workers;  // the pool's size: max(1, min(threads, count))
};

UNIT_TEST(worker_pool_runs_every_job_once_on_as_many_workers_as_it_needs) {
  const std::vector<PoolRow> rows{
      {"more jobs than threads", 3, 10, 3},
      {"fewer jobs than threads", 8, 2, 2},
      {"one thread", 1, 5, 1},
      {"no jobs", 4, 0, 1},
  };
  for (const PoolRow& row : rows) {
    RecordingJobs jobs(row.count);
    const std::size_t started = runner::run_on_worker_pool(row.threads, row.count, jobs);
    CHECK_EQ(started, row.count, "{}: jobs started", row.what);
    CHECK_EQ(jobs.runs(), std::vector<std::size_t>(row.count, 1), "{}: runs per job", row.what);
    CHECK_EQ(jobs.started_jobs.size(), row.count, "{}: started events", row.what);
    CHECK_EQ(jobs.finished_names.size(), row.count, "{}: finished events", row.what);
    CHECK_EQ(jobs.ready_calls, std::size_t{1}, "{}: workers told once", row.what);
    CHECK_EQ(jobs.started_before_ready, std::size_t{0}, "{}: told before any job", row.what);
    CHECK_EQ(jobs.workers(), row.workers, "{}: workers", row.what);
    CHECK_EQ(jobs.overlapping_events(), std::size_t{0}, "{}: events one at a time", row.what);
    CHECK_EQ(jobs.slow_calls, std::size_t{0}, "{}: no job is slow", row.what);
  }
}

UNIT_TEST(worker_pool_starts_no_job_once_told_to_stop) {
  // One worker takes the jobs in order, so the stop after the second job is exact.
  RecordingJobs jobs(6, 2);
  const std::size_t started = runner::run_on_worker_pool(1, 6, jobs);
  CHECK_EQ(started, std::size_t{2}, "jobs started before the stop");
  CHECK_EQ(jobs.runs(), (std::vector<std::size_t>{1, 1, 0, 0, 0, 0}), "runs per job");
  CHECK_EQ(jobs.started_jobs, (std::vector<std::size_t>{0, 1}), "jobs started in order");
}

}  // namespace
