#pragma once
// The test runner as main() calls it: parses its command line, selects cases
// from a registry, runs them on a pool of worker threads, captures their
// output and reports. What a running case calls is in case_context.h.

#include <span>

#include "runner/descriptor.h"
#include "runner/exit_code.h"
#include "runner/options.h"

namespace runner {

/// Runs the selection of `registry` that `argv` asks for and returns the
/// process exit status: 0 all passed, 1 any failed, 2 bad command line, 4 no
/// case matched under --no-tests=fail, 128 + N when signal N (SIGINT,
/// SIGTERM, SIGHUP or any other that would end the process) from outside
/// the cases' child processes stopped the run; when the report cannot be written to
/// stdout the run stops as on a signal and ends with 141 for a closed pipe,
/// 1 for any other write error. It first prepares the process
/// (platform::prepare_process_start); cases take a shared lock in run order
/// when main has handed that lock the runner's turns (case_context.h).
/// `registry` must stay alive for the call; `program` names the program and
/// feeds its --help. Call it before starting any thread of your own. Never
/// throws.
int run(int argc, const char* const* argv, std::span<const TestDescriptor> registry,
        const ProgramInfo& program = {});

/// run() for a program's main: the arguments are those of this process as
/// UTF-8 (platform::CommandLine; on Windows not the narrow `argv`, which
/// the ANSI code page has mangled). Returns kUsageError, with the reason on
/// stderr, when they cannot be read; else as run(). Never throws.
int run_main(int argc, char** argv, std::span<const TestDescriptor> registry,
             const ProgramInfo& program = {});

}  // namespace runner
