#pragma once
// The runner's command line and which cases it selects.

#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "platform/subprocess.h"
#include "runner/descriptor.h"

namespace testrunner {

/// How results are printed.
enum class OutputFormat { pretty, terse, json };

/// What happens to cases marked ignored.
enum class IgnoredCases { skip, only, include };

/// Whether colour escapes may be used by the pretty format.
enum class Colour { off, on };

/// What a selection that matches no case does: warn and succeed, or fail.
enum class NoTests { warn, fail };

/// Everything the command line asks for.
struct Options {
  std::vector<std::string> filters;
  bool exact = false;
  std::vector<std::string> skip;
  bool list = false;
  unsigned threads = 1;
  bool nocapture = false;
  IgnoredCases ignored = IgnoredCases::skip;
  OutputFormat format = OutputFormat::pretty;
  std::optional<std::string> junit_path;
  NoTests no_tests = NoTests::warn;
  /// Limits for the child processes cases start (--timeout, --output-grace).
  platform::ChildLimits child_limits;
};

/// Result of parsing: options to run with, or the exit status to end with
/// (0 after --help, 2 after a usage error).
struct ParsedCommandLine {
  std::optional<Options> options;
  int exit_status = 0;
};

/// Parses `argv`. Help goes to `out`; a usage error and the usage go to `err`.
ParsedCommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err);

/// What happens to one registered case in a run.
enum class Disposition { run, ignore, filter_out };

/// Decides the disposition of `test` under `options` (name filters, --skip,
/// --exact, ignored handling).
Disposition disposition_of(const TestDescriptor& test, const Options& options);

}  // namespace testrunner
