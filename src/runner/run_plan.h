#pragma once
// The parts of a run that people reach for around the cases themselves: the
// order cases run in (--repeat, --shuffle), the flaky cases repeats expose,
// whether to colour, and the next step a failed run suggests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/descriptor.h"
#include "runner/options.h"
#include "runner/reporter.h"

namespace runner {

/// The cases a run starts, in order: `selected` `repeat` times over, each
/// round shuffled by `seed` when given (the same seed, the same order on
/// every machine). Never throws but for lack of memory.
std::vector<const TestDescriptor*> run_order(const std::vector<const TestDescriptor*>& selected,
                                             unsigned repeat, std::optional<std::uint64_t> seed);

/// How often each case passed and failed in one run.
class OutcomeTally {
 public:
  /// Counts one finished run of a case; other outcomes than passed and
  /// failed are not counted.
  void add(std::string_view name, Outcome outcome);
  /// The cases that both passed and failed, sorted by name.
  std::vector<FlakyCase> flaky() const;

 private:
  struct Counts {
    std::size_t passed = 0;
    std::size_t failed = 0;
  };
  std::map<std::string, Counts, std::less<>> counts_;
};

/// Whether a report written to a stream may be coloured under `choice`:
/// automatic colours a terminal unless NO_COLOR is set and not empty or
/// TERM is "dumb".
Colour colour_for(ColourChoice choice, bool terminal);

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

/// `word` as a shell reads it back: unchanged when it holds only safe
/// characters, in single quotes when it holds no control character, else
/// as $'...' with those written as \xHH (bash, ksh, zsh), so that no raw
/// control byte reaches a terminal.
std::string shell_word(std::string_view word);

}  // namespace runner
