/*
 * Runs spawn_echo_commune_if_live over a table of perch modes, with and without a companion
 * directory, and checks both the returned signal and which marker files exist afterwards.
 */
#include "kiv/echo_commune.h"

#include <string>
#include <vector>

#include "kiv/test_home.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace kiv {
namespace {

struct CommuneCase {
  std::string_view name;
  std::string_view mode;
  bool with_companion;
  CommuneSignal expected;
};

UNIT_TEST(echo_commune_marks_only_the_companion_of_a_live_perch) {
  const std::vector<CommuneCase> cases = {
      {"live with companion", "live", true, CommuneSignal::signalled},
      {"live alone", "live", false, CommuneSignal::no_companion},
      {"listener with companion", "listen", true, CommuneSignal::not_live},
  };
  for (const auto& c : cases) {
    // A fresh home for each case keeps a marker left by one case from satisfying or failing the
    // next.
    const testing::TempHome home;
    const auto directory = testing::make_perch(home.path(), "p", "s", c.mode);
    // Spelled out rather than built from kCompanionSuffix, so a changed suffix makes the signalled
    // case fail.
    const auto companion = home.path() / "kivery" / "p-psyche";
    if (c.with_companion)
      testing::make_perch(home.path(), "p-psyche", "s-psyche", "psyche");
    const auto signal = spawn_echo_commune_if_live(Perch{"p", directory, std::string(c.mode)});
    CHECK_MSG(signal == c.expected, "{}", c.name);
    // The marker must exist exactly when the signal is signalled; for the listener this shows that
    // an existing companion is left unmarked.
    CHECK_EQ(platform::path_exists(companion / kCompanionMarker),
             c.expected == CommuneSignal::signalled, "companion marker, {}", c.name);
    CHECK_MSG(!platform::path_exists(directory / kCompanionMarker), "own marker, {}", c.name);
  }
}

}  // namespace
}  // namespace kiv
