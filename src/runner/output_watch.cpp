/*
 * Wraps a reporter so that each event is passed on, the output is flushed and the first write
 * error stops the run. The wrapper owns the inner reporter but only refers to the ReportOutput,
 * which must outlive it.
 */
#include "runner/output_watch.h"

#include <cerrno>
#include <iostream>
#include <system_error>

#include "platform/interrupt.h"
#include "platform/process_start.h"
#include "runner/exit_code.h"

namespace runner {
namespace {

// The state at start-up decides, because a later open could reuse the number of a closed
// descriptor.
int known_output_error() {
  return platform::start_state().output == platform::StandardStream::was_closed ? EBADF : 0;
}

class OutputWatch : public Reporter {
 public:
  OutputWatch(std::unique_ptr<Reporter> inner, ReportOutput& output)
      : inner_(std::move(inner)), output_(output) {}

  void suite_started(const RunStart& start) override {
    inner_->suite_started(start);
    check();
  }
  void case_started(std::string_view name) override {
    inner_->case_started(name);
    check();
  }
  void case_finished(const CaseReport& report) override {
    inner_->case_finished(report);
    check();
  }
  void case_slow(std::string_view name, double seconds) override {
    inner_->case_slow(name, seconds);
    check();
  }
  void suite_finished(const RunSummary& summary) override {
    inner_->suite_finished(summary);
    check();
  }

 private:
  void check() {
    // Flushing first hands buffered text to the descriptor, so a failure shows at this event and
    // not at a later one.
    output_.stream().flush();
    const int error = output_.error();
    // The buffer keeps its error, so without said_ each later event would print the message and
    // stop the run again.
    if (error == 0 || said_)
      return;
    said_ = true;
    std::cerr << "error: writing the report to standard output failed ("
              << std::generic_category().message(error) << "); the run stops\n";
    platform::stop_for_output_error(error);
  }

  std::unique_ptr<Reporter> inner_;
  ReportOutput& output_;
  bool said_ = false;
};

}  // namespace

ReportOutput::ReportOutput() : buffer_(STDOUT_FILENO, known_output_error()), stream_(&buffer_) {}

std::unique_ptr<Reporter> watch_output(std::unique_ptr<Reporter> inner, ReportOutput& output) {
  return std::make_unique<OutputWatch>(std::move(inner), output);
}

int status_for_output_error(int error_number) {
  return error_number == EPIPE ? 128 + platform::kOutputErrorSignal : kSomeFailed;
}

}  // namespace runner
