/*
 * Checks the text that render_block makes of the change between two releases. Changelog text goes
 * through parse_changelog and describe_change into a BlockFields, whose values render_block puts
 * into kBlockTemplate. Most tests look for fragments of the result; one compares the whole block
 * with the reference file. That reference is refreshed by hand, from the output of an ignored test
 * that prints the same canonical block.
 */
#include "kiv/block.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "kiv_tests/fixtures.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/shared_texts.h"

namespace kiv {
namespace {

constexpr std::string_view kReferencePath = testkit::kBlockReferencePath;

// Changes only A to Z, whatever the locale, so the bytes of multi-byte characters pass through as
// they are.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return text;
}

// The result is a view into the argument, which must outlive it.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Text that is all white space has no character to keep, and substr at npos would throw
  // std::out_of_range.
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Both versions must be well formed, as the parsed results are dereferenced without a test.
BlockFields change(std::string_view changelog, std::string_view from, std::string_view to) {
  return describe_change(parse_changelog(changelog), *parse_version(from), *parse_version(to));
}

UNIT_TEST(block_holds_required_texts_and_no_placeholder) {
  const std::string block = testing::canonical_block();
  // The texts every block holds, then the dates of the two releases.
  std::vector<std::string_view> required(testkit::kBlockRequiredTexts.begin(),
                                         testkit::kBlockRequiredTexts.end());
  required.insert(required.end(), {"2026-05-15", "2026-05-16"});
  for (const auto text : required) {
    CHECK_MSG(block.find(text) != std::string::npos, "missing {}\n{}", text, block);
  }
  for (const auto placeholder : {"{old}", "{new}", "{step_count}", "{old_date}", "{new_date}"}) {
    // Ties the list to the template: a misspelt placeholder would be absent from every block and
    // make the next check pass for nothing.
    CHECK_MSG(kBlockTemplate.find(placeholder) != std::string_view::npos, "template lacks {}",
              placeholder);
    CHECK_MSG(block.find(placeholder) == std::string::npos, "{} left in\n{}", placeholder, block);
  }
  CHECK_MSG(lower_ascii(block).find("<event type=\"init_signoff\"") == std::string::npos,
            "block looks like an init-signoff event:\n{}", block);
}

UNIT_TEST(block_reports_step_count_and_dates_of_the_change) {
  // The starting release is not counted: from 1.10.5 to 1.10.10 is 10 - 5 = 5 steps.
  const auto five = change(testkit::kFixtureChangelog, "1.10.5", "1.10.10");
  CHECK_EQ(five.step_count, 5, "five steps");
  CHECK_EQ(five.old_date, std::string("2026-05-11"), "old date");
  CHECK_EQ(five.new_date, std::string("2026-05-16"), "new date");
  const std::string rendered = render_block(five);
  CHECK_MSG(rendered.find("<step_count>5</step_count>") != std::string::npos, "{}", rendered);
  CHECK_MSG(rendered.find("<old>1.10.5</old>") != std::string::npos, "{}", rendered);

  // An empty changelog knows neither release, so the count falls back to 1 and both dates to
  // kUndated.
  const auto undocumented = change("", "1.10.9", "1.10.10");
  CHECK_EQ(undocumented.step_count, 1, "floor without a changelog");
  CHECK_EQ(undocumented.old_date, std::string(kUndated), "old stand-in");
  CHECK_EQ(undocumented.new_date, std::string(kUndated), "new stand-in");
  const std::string floor = render_block(undocumented);
  CHECK_MSG(floor.find("<step_count>1</step_count>") != std::string::npos, "{}", floor);
  CHECK_MSG(floor.find("<step_count>0</step_count>") == std::string::npos, "{}", floor);
}

UNIT_TEST(block_substitutes_in_one_pass) {
  // A value that spells a placeholder must come out literally.
  const std::string block = render_block({.old_version = "{new}",
                                          .new_version = "2.0.0",
                                          .step_count = 3,
                                          .old_date = "{step_count}",
                                          .new_date = "{old}"});
  // Replacing {old} first and {new} afterwards over the whole text would give <old>2.0.0</old>
  // here.
  CHECK_MSG(block.find("<old>{new}</old>") != std::string::npos, "{}", block);
  CHECK_MSG(block.find("<old_date>{step_count}</old_date>") != std::string::npos, "{}", block);
  CHECK_MSG(block.find("<new_date>{old}</new_date>") != std::string::npos, "{}", block);
}

UNIT_TEST(block_reference_file_matches_renderer) {
  const auto reference = runner::require(platform::read_file(std::string(kReferencePath)),
                                         "reference file missing; run from the repo root");
  // Trimming both sides lets a final newline in the file pass, while any difference inside the
  // block still counts.
  CHECK_EQ(std::string(trim(reference)), std::string(trim(testing::canonical_block())),
           "{} differs from the renderer; regenerate it with the ignored generator test",
           kReferencePath);
}

// Checks nothing itself; the newline it adds is trimmed away when the saved output is compared.
UNIT_TEST_NAMED(print_canonical_block,
                "version_changelog::tests::print_canonical_block_reason_for_reference",
                runner::Run::ignored) {
  std::cout << testing::canonical_block() << '\n' << std::flush;
}

}  // namespace
}  // namespace kiv
