/*
 * Runs parse_version over tables of accepted and rejected texts, then checks compare_precedence on
 * the parsed results. Accepted texts must also come back unchanged from to_string, so parsing may
 * not normalize anything. The precedence tests dereference the parse result directly and so rely
 * on their texts being valid.
 */
#include "kiv/semver.h"

#include <string>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace kiv {
namespace {

// Pre-release and build parts are lists of the texts between dots, without the leading "-" or "+".
// They stay text even when numeric: "build.007" gives "build" and "007", which keeps the zeros for
// the round trip.
struct ValidCase {
  std::string_view text;
  std::uint64_t major, minor, patch;
  std::vector<std::string> prerelease;
  std::vector<std::string> build;
};

UNIT_TEST(semver_parses_valid_versions) {
  const std::vector<ValidCase> cases = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.10.10", 1, 10, 10, {}, {}},
      {"1.2.3-rc.1", 1, 2, 3, {"rc", "1"}, {}},
      {"1.2.3-0.alpha-x.7", 1, 2, 3, {"0", "alpha-x", "7"}, {}},
      {"1.2.3+build.007", 1, 2, 3, {}, {"build", "007"}},
      {"1.2.3-beta+exp.sha.5114f85", 1, 2, 3, {"beta"}, {"exp", "sha", "5114f85"}},
      {"18446744073709551615.0.1", 18446744073709551615ull, 0, 1, {}, {}},
  };
  for (const auto& c : cases) {
    const auto version = runner::require(parse_version(c.text), std::string(c.text));
    CHECK_MSG(version.major == c.major && version.minor == c.minor && version.patch == c.patch,
              "core of {}", c.text);
    CHECK_MSG(version.prerelease == c.prerelease, "pre-release of {}", c.text);
    CHECK_MSG(version.build == c.build, "build of {}", c.text);
    CHECK_EQ(to_string(version), std::string(c.text), "round trip of {}", c.text);
  }
}

// Leading zeros are refused in the core and in numeric pre-release parts ("1.2.3-01"), though
// build parts may have them. 18446744073709551616 is one more than a 64-bit unsigned integer holds
// and must be refused, not wrapped to 0.
UNIT_TEST(semver_rejects_invalid_forms) {
  const std::vector<std::string_view> cases = {
      "",           "1.2",    "1.2.3.4",  "v1.2.3",    "not-a-version", "01.2.3",
      "1.02.3",     "1.2.03", "1.2.3-01", "1.2.3-",    "1.2.3+",        "1.2.3-a..b",
      "1.2.3+a..b", " 1.2.3", "1.2.3 ",   "1.2.3-a_b", "1.2.3+b@1",     "-1.2.3",
      "1.-2.3",     "1..3",   "a.b.c",    "1.2.3\n",   "$(echo pwned)", "18446744073709551616.0.0",
  };
  for (const auto text : cases) {
    CHECK_MSG(!parse_version(text).has_value(), "'{}' must be rejected", text);
  }
}

// Numeric parts compare by value: beta.2 comes before beta.11, which text order would reverse.
// 99999999999999999999 does not fit in 64 bits, so such parts cannot be compared by converting
// them to std::uint64_t.
UNIT_TEST(semver_precedence_follows_the_standard_order) {
  // Strictly ascending; every pair is checked both ways.
  const std::vector<std::string_view> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.9.0",       "1.10.0",        "1.10.9",
      "1.10.10",     "2.0.0-0",       "2.0.0-99999999999999999999",
      "2.0.0-a",     "2.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const auto a = *parse_version(ascending[i]);
      const auto b = *parse_version(ascending[j]);
      // The index order is the expected answer. For i = 0 and j = 1 both sides are less, and where
      // i equals j a version must equal itself.
      CHECK_MSG((compare_precedence(a, b) <=> 0) == (i <=> j), "{} vs {}", ascending[i],
                ascending[j]);
    }
  }
}

UNIT_TEST(semver_precedence_ignores_build_metadata) {
  const auto plain = *parse_version("1.10.10");
  const auto built = *parse_version("1.10.10+build.2");
  const auto other = *parse_version("1.10.10+build.3");
  CHECK(compare_precedence(plain, built) == 0);
  CHECK(compare_precedence(built, other) == 0);
  // Build metadata must not hide the pre-release before it: rc.1 still comes before the plain
  // release.
  CHECK(compare_precedence(*parse_version("1.10.10-rc.1+b"), plain) < 0);
}

}  // namespace
}  // namespace kiv
