#include "runner/run_order.h"

#include <random>
#include <utility>

namespace runner {
namespace {

// Fisher-Yates with the engine's raw output: std::shuffle and the standard
// distributions may differ between library versions, and a seed must replay
// the same order wherever it is given.
void shuffle_with(std::vector<const TestDescriptor*>& cases, std::mt19937_64& engine) {
  for (std::size_t last = cases.size(); last > 1; --last) {
    const std::size_t pick = static_cast<std::size_t>(engine() % last);
    std::swap(cases[last - 1], cases[pick]);
  }
}

}  // namespace

std::vector<const TestDescriptor*> run_order(const std::vector<const TestDescriptor*>& selected,
                                             unsigned repeat, std::optional<std::uint64_t> seed) {
  std::vector<const TestDescriptor*> order;
  order.reserve(selected.size() * repeat);
  std::mt19937_64 engine(seed.value_or(0));
  for (unsigned round = 0; round < repeat; ++round) {
    std::vector<const TestDescriptor*> cases = selected;
    if (seed)
      shuffle_with(cases, engine);
    order.insert(order.end(), cases.begin(), cases.end());
  }
  return order;
}

}  // namespace runner
