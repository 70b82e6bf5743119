// The order a run takes: rounds of --repeat, each shuffled by its seed.

#include "runner/run_order.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace {

using runner::TestDescriptor;

// Seven cases named "a" to "g".
std::vector<const TestDescriptor*> all_cases() {
  // Static, because the pointers handed out below must stay valid after the function returns. Each
  // call gives pointers to the same seven objects.
  static const std::vector<TestDescriptor> cases = [] {
    std::vector<TestDescriptor> named(7);
    for (std::size_t at = 0; at < named.size(); ++at)
      named[at].name = std::string_view("abcdefg").substr(at, 1);
    return named;
  }();
  std::vector<const TestDescriptor*> order;
  for (const auto& test : cases) order.push_back(&test);
  return order;
}

// Each name is one letter, so the joined string shows the order at a glance.
std::string names_of(const std::vector<const TestDescriptor*>& order) {
  std::string names;
  for (const auto* test : order) names += test->name;
  return names;
}

UNIT_TEST(run_order_repeats_rounds_and_shuffles_each_by_its_seed_alone) {
  CHECK_EQ(names_of(runner::run_order(all_cases(), 1, std::nullopt)), "abcdefg",
           "one round in the registry's order");
  CHECK_EQ(names_of(runner::run_order(all_cases(), 3, std::nullopt)), "abcdefgabcdefgabcdefg",
           "three rounds, one after another");

  // The two rounds come out as "bedfacg" and "cgdbfae". They differ because one engine runs on
  // through both rounds instead of being seeded again for each.
  const std::string shuffled = names_of(runner::run_order(all_cases(), 2, 42));
  CHECK_EQ(shuffled, names_of(runner::run_order(all_cases(), 2, 42)),
           "the same seed, the same order");
  // The engine's output is fixed by the standard: this order holds on any machine.
  CHECK_EQ(shuffled, "bedfacgcgdbfae", "the order of seed 42");
  // Checking each half separately shows that the shuffle stays within a round, so a case cannot
  // run twice in one and be absent from the other.
  for (const std::string& round : {shuffled.substr(0, 7), shuffled.substr(7)}) {
    std::string sorted = round;
    std::sort(sorted.begin(), sorted.end());
    CHECK_EQ(sorted, "abcdefg", "round {} holds each case once", round);
  }
  CHECK_MSG(shuffled != names_of(runner::run_order(all_cases(), 2, 43)),
            "another seed, another order: {}", shuffled);
  // Even with a seed and several rounds, an empty selection gives an empty order.
  CHECK_EQ(names_of(runner::run_order({}, 3, 42)), "", "nothing to order");
}

}  // namespace
