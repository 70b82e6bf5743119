#pragma once
// The next step a failed run suggests: the command that reruns its failed
// cases with --diagnose.

#include <string>
#include <string_view>

#include "runner/options.h"
#include "runner/reporter.h"

namespace runner {

/// What a failed run's rerun hint is made from.
struct RerunRequest {
  std::string_view program;     ///< how the program was started (argv[0])
  const Options& options;       ///< what the run was asked for
  const RunSummary& summary;    ///< how it ended
  const RerunSetting& setting;  ///< what the program adds (variables, directory)
  std::string_view note;        ///< said after the command; empty: nothing
};

/// The closing advice of a run with failed cases, for stderr: the command
/// that reruns them with --diagnose as this run ran them (the program's
/// variables and directory in front; its --timeout, --output-grace, --repeat
/// for a flaky case; a shuffled run's whole selection, seed and threads),
/// then the note; empty when no case failed. Names appear once each.
std::string rerun_hint(const RerunRequest& request);

}  // namespace runner
