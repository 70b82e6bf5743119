#pragma once
// A pool of worker threads for the selected cases. The workers start held
// at a gate, so that a process at its thread limit is found out, and runs
// on fewer of them, before any case starts; the calling thread watches for
// cases that run long.

#include <cstddef>

#include "runner/reporter.h"

namespace runner {

/// The jobs a pool runs, numbered from 0, and what is said about them.
/// `started`, `finished` and `slow` are called one at a time, under the
/// pool's lock; `execute` runs on the workers side by side.
class PoolJobs {
 public:
  virtual ~PoolJobs() = default;
  /// True once no further job may start; asked before each one.
  virtual bool stop_starting() = 0;
  /// The pool runs on `workers` threads (1 when the calling thread works);
  /// called once, before any job starts.
  virtual void workers_ready(std::size_t workers) = 0;
  /// A worker picked up job `job`.
  virtual void started(std::size_t job) = 0;
  /// Runs job `job` and returns its report.
  virtual CaseReport execute(std::size_t job) = 0;
  /// A job ended with `report`.
  virtual void finished(CaseReport report) = 0;
  /// Job `job` has been running for `seconds`, past the slow-case limit; said
  /// once per job, and it goes on.
  virtual void slow(std::size_t job, double seconds) = 0;
};

/// Runs jobs 0 to `count` - 1 in order, each at most once, on
/// max(1, min(`threads`, `count`)) worker threads, until all have started or
/// `jobs.stop_starting()` says none may. When threads cannot be created it
/// says so once on stderr and runs on one fewer than it got (the cases need
/// room for the processes they start), or on the calling thread. Returns
/// how many jobs started; throws only what the calls of `jobs` throw on the
/// calling thread.
std::size_t run_on_worker_pool(std::size_t threads, std::size_t count, PoolJobs& jobs);

}  // namespace runner
