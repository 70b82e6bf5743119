#pragma once
// The flaky cases that --repeat exposes: those that both passed and failed.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runner/reporter.h"

namespace runner {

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

}  // namespace runner
