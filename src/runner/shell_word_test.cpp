// Shell quoting of the words the runner suggests.

#include "runner/shell_word.h"

#include <string>
#include <utility>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

UNIT_TEST(shell_word_quotes_only_what_a_shell_would_change) {
  // The rows cover each form in turn: plain, single quotes, an inner quote, an expansion, the
  // empty word and control bytes. In the last, the quote and backslash are escaped too.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"build/bin/suite", "build/bin/suite"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"", "''"},
      {"e\x1b[31m", "$'e\\x1b[31m'"},
      {"a\nb'c\\", "$'a\\x0ab\\'c\\\\'"},
  };
  for (const auto& [word, expected] : rows) {
    CHECK_EQ(runner::shell_word(word), expected, "{}", word);
  }
}

}  // namespace
