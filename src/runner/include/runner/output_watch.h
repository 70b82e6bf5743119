#pragma once
// The report's own output, watched: when writing it to standard output fails
// (a pipe closed early, a full disk, a closed descriptor), the run stops as
// it does on a stop signal, and the exit status says why.

#include <memory>
#include <ostream>

#include "platform/fd_stream.h"
#include "runner/reporter.h"

namespace runner {

/// This process's standard output as the report's stream, and the first
/// error writing to it. A standard output that was closed when the process
/// started fails every write with EBADF.
class ReportOutput {
 public:
  /// Throws std::bad_alloc only.
  ReportOutput();
  ReportOutput(const ReportOutput&) = delete;
  ReportOutput& operator=(const ReportOutput&) = delete;

  std::ostream& stream() { return stream_; }
  /// The errno value of the first failed write, or 0.
  int error() const { return buffer_.error(); }

 private:
  platform::FdOutputBuffer buffer_;
  std::ostream stream_;
};

/// Forwards every event to `inner`, which writes to `output`, then flushes
/// it. The first time a write has failed it says so on stderr, once, and
/// stops the run as a stop signal would (platform::stop_for_output_error).
std::unique_ptr<Reporter> watch_output(std::unique_ptr<Reporter> inner, ReportOutput& output);

/// The exit status for a run whose report could not be written: 128 +
/// SIGPIPE (141) for a closed pipe, as when the signal is not ignored;
/// otherwise kSomeFailed.
int status_for_output_error(int error_number);

}  // namespace runner
