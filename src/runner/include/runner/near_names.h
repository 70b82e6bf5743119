#pragma once
// The registered names a mistyped filter was probably meant as.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

/// How a filter selects names: as a part of a name, or as a whole name (--exact).
enum class NameMatch { part, whole };

/// The fewest one-byte insertions, deletions and substitutions that turn
/// `pattern` into some contiguous part of `name` (0 when `name` contains
/// it). Never fails but for lack of memory.
std::size_t distance_to_a_part(std::string_view pattern, std::string_view name);

/// The names `pattern` was probably meant as when it selects none of
/// `names` under `how`: those with the smallest distance_to_a_part, at most
/// a third of the pattern's length (a truncated name under --exact is at
/// 0), fewest whole-name edits first, then in the order given; at most
/// `limit`. Empty when the pattern is empty, selects a name or none is near. Never
/// fails but for lack of memory.
std::vector<std::string> nearest_names(std::string_view pattern,
                                       std::span<const std::string_view> names, NameMatch how,
                                       std::size_t limit = 3);

}  // namespace runner
