// The colour decision: the choice, the terminal, NO_COLOR and TERM.

#include "runner/colour.h"

#include <optional>
#include <string>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/environment_lock.h"
#include "testkit/scoped_variable.h"

namespace {

UNIT_TEST(colour_follows_the_choice_the_terminal_no_color_and_term) {
  using runner::Colour;
  using runner::ColourChoice;
  struct Row {
    ColourChoice choice;
    bool terminal;
    // std::nullopt stands for an absent variable, as opposed to one set to the empty string.
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    Colour expected;
  };
  // The row for always has every reason against colour and the one for never has none, so only the
  // choice explains their results.
  const std::vector<Row> rows{
      {ColourChoice::automatic, true, std::nullopt, "xterm", Colour::on},
      {ColourChoice::automatic, true, std::nullopt, std::nullopt, Colour::on},
      {ColourChoice::automatic, true, "", "xterm", Colour::on},  // empty counts as unset
      {ColourChoice::automatic, true, "1", "xterm", Colour::off},
      {ColourChoice::automatic, true, std::nullopt, "dumb", Colour::off},
      {ColourChoice::automatic, false, std::nullopt, "xterm", Colour::off},
      {ColourChoice::always, false, "1", "dumb", Colour::on},
      {ColourChoice::never, true, std::nullopt, "xterm", Colour::off},
  };
  // The environment belongs to the whole process, so the lock is taken before the first row
  // changes it and stays in scope past the last.
  const auto lock = testkit::environment_lock.acquire();
  for (std::size_t at = 0; at < rows.size(); ++at) {
    const Row& row = rows[at];
    // Both variables are given in every row, so values inherited from the caller's shell cannot
    // decide the result.
    const testkit::ScopedVariable no_color("NO_COLOR", row.no_color);
    const testkit::ScopedVariable term("TERM", row.term);
    CHECK_MSG(runner::colour_for(row.choice, row.terminal) == row.expected, "row {}", at);
  }
}

}  // namespace
