#pragma once
// The order cases run in: --repeat rounds, each shuffled under --shuffle.

#include <cstdint>
#include <optional>
#include <vector>

#include "runner/descriptor.h"

namespace runner {

/// The cases a run starts, in order: `selected` `repeat` times over, each
/// round shuffled by `seed` when given (the same seed, the same order on
/// every machine). Never throws but for lack of memory.
std::vector<const TestDescriptor*> run_order(const std::vector<const TestDescriptor*>& selected,
                                             unsigned repeat, std::optional<std::uint64_t> seed);

}  // namespace runner
