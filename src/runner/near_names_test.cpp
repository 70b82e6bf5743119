// The names suggested for a filter that selects none.

#include "runner/near_names.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

using runner::NameMatch;

UNIT_TEST(distance_to_a_part_counts_the_edits_to_the_nearest_part) {
  const struct {
    std::string_view pattern;
    std::string_view name;
    std::size_t distance;
  } rows[] = {
      {"abc", "xxabcxx", 0},   // a part as it is
      {"", "abc", 0},          // the empty part
      {"abd", "xxabcxx", 1},   // one substituted
      {"ac", "xxabcxx", 1},    // one left out
      {"abbc", "xxabcxx", 1},  // one too many
      {"azzc", "xxabcxx", 2},  // two changed
      {"abc", "", 3},          // no part to match
      {"abcxxq", "xxabcxx", 1},
  };
  for (const auto& row : rows) {
    CHECK_EQ(runner::distance_to_a_part(row.pattern, row.name), row.distance, "'{}' in '{}'",
             row.pattern, row.name);
  }
}

UNIT_TEST(nearest_names_are_what_a_mistyped_filter_meant) {
  // Names as a registry of this kind holds them.
  const std::vector<std::string_view> names{
      "multi_step_mismatch_emits_block_with_step_count",
      "sentinel_equal_no_emit",
      "single_step_mismatch_emits_block",
      "version_remind_missing_arg_exits_nonzero",
      "version_remind_non_semver_exits_1",
      "version_remind_rollback_round_trip",
  };
  const struct {
    std::string_view pattern;
    NameMatch how;
    std::size_t limit;
    std::vector<std::string> expected;
  } rows[] = {
      {"sentinel_equal", NameMatch::whole, 3, {"sentinel_equal_no_emit"}},  // cut short
      {"sentinel_equl_no_emit", NameMatch::whole, 3, {"sentinel_equal_no_emit"}},
      {"sentinel_eqaul", NameMatch::part, 3, {"sentinel_equal_no_emit"}},
      {"Sentinel_Equal_No_Emit", NameMatch::whole, 3, {"sentinel_equal_no_emit"}},
      // Several as near: the fewest whole-name edits first.
      {"version_remind",
       NameMatch::whole,
       3,
       {"version_remind_non_semver_exits_1", "version_remind_rollback_round_trip",
        "version_remind_missing_arg_exits_nonzero"}},
      {"version_remind",
       NameMatch::whole,
       2,
       {"version_remind_non_semver_exits_1", "version_remind_rollback_round_trip"}},
      {"step_mismatch_emits_block",
       NameMatch::whole,
       3,
       {"single_step_mismatch_emits_block", "multi_step_mismatch_emits_block_with_step_count"}},
      {"versoin_remind_rollback", NameMatch::part, 3, {"version_remind_rollback_round_trip"}},
      // Only the nearest: one edit beats more.
      {"version_remind_no_semver", NameMatch::whole, 3, {"version_remind_non_semver_exits_1"}},
      // Nothing to suggest: it selects, is far from every name, or is empty.
      {"remind", NameMatch::part, 3, {}},
      {"sentinel_equal_no_emit", NameMatch::whole, 3, {}},
      {"qqqq", NameMatch::part, 3, {}},
      {"sentinel", NameMatch::part, 3, {}},
      {"", NameMatch::whole, 3, {}},
  };
  for (const auto& row : rows) {
    CHECK_EQ(runner::nearest_names(row.pattern, names, row.how, row.limit), row.expected,
             "'{}' ({}, at most {})", row.pattern, row.how == NameMatch::whole ? "whole" : "part",
             row.limit);
  }
}

}  // namespace
