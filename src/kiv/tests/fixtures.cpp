/*
 * Shared set-up for the kiv tests: the block for one fixed release step, a context with the test's
 * home in both path fields, and perches laid out on disk.
 */
#include "kiv_tests/fixtures.h"

#include "kiv/block.h"
#include "kiv/changelog.h"
#include "testkit/shared_texts.h"

namespace kiv::testing {

std::string canonical_block() {
  return render_block(describe_change(parse_changelog(testkit::kFixtureChangelog),
                                      *parse_version("1.10.9"), *parse_version("1.10.10")));
}

KivContext home_context(const std::filesystem::path& home, std::string_view installed) {
  return KivContext{home, home, std::string(installed), EchoCommuneGuard::clear};
}

std::filesystem::path add_perch(const std::filesystem::path& home, std::string_view id,
                                std::string_view session_id, std::string_view mode) {
  // `mode` also serves as the state, so the two agree in these perches.
  return testkit::lay_out_perch(
      home, id, testkit::PerchRole{.mode = mode, .session_id = session_id, .state = mode});
}

}  // namespace kiv::testing
