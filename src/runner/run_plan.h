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

/// The closing advice of a run with failed cases, for stderr: the command
/// that reruns them with --diagnose (`program` as it was started), then
/// `note` when not empty; empty when no case failed. Names appear once each.
std::string rerun_hint(std::string_view program, const std::vector<CaseReport>& failures,
                       std::string_view note);

/// `word` as a POSIX shell reads it back: unchanged when it holds only
/// safe characters, else in single quotes.
std::string shell_word(std::string_view word);

}  // namespace runner
