/*
 * Pins exact substring search and ASCII-only lowercasing with literal inputs.
 */
#include "support/text.h"

#include <string>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/text.h"

namespace {

UNIT_TEST(contains_is_exact_and_case_sensitive) {
  struct Row {
    std::string_view haystack;
    std::string_view needle;
    bool expected;
  };
  // An empty needle occurs in every string, even an empty one.
  for (const Row row : {Row{"<old>1.10.9</old>", "<old>1.10.9</old>", true}, Row{"abc", "", true},
                        Row{"", "", true}, Row{"", "a", false}, Row{"Semver", "semver", false},
                        Row{"ab", "abc", false}}) {
    CHECK_EQ(testkit::contains(row.haystack, row.needle), row.expected, "{} in {}",
             runner::quoted(row.needle), runner::quoted(row.haystack));
  }
}

UNIT_TEST(ascii_lowercase_lowers_only_ascii_letters) {
  // `@` and `[` are the neighbours of A and Z in ASCII, so a range one too wide would change them.
  CHECK_EQ(support::ascii_lowercase("Invalid SEMVER: x@Y[Z]"), "invalid semver: x@y[z]", "ASCII");
  // The first two bytes are a capital É in UTF-8, which stays a capital.
  CHECK_EQ(support::ascii_lowercase("\xC3\x89t\xC3\xA9 \xFF"), "\xC3\x89t\xC3\xA9 \xFF",
           "other bytes unchanged");
}

}  // namespace
