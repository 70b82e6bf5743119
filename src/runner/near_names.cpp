#include "runner/near_names.h"

#include <algorithm>
#include <tuple>

namespace runner {
namespace {

// The edit distance between `pattern` and a part of `name` (Sellers'
// dynamic programme: under NameMatch::part a match may start anywhere in the
// name, for free), or the whole of it under NameMatch::whole.
std::size_t edit_distance(std::string_view pattern, std::string_view name, NameMatch against) {
  const bool anywhere = against == NameMatch::part;
  // row[j]: the distance of the pattern so far to name[..j).
  std::vector<std::size_t> row(name.size() + 1);
  for (std::size_t j = 0; j <= name.size(); ++j) row[j] = anywhere ? 0 : j;
  for (std::size_t i = 1; i <= pattern.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= name.size(); ++j) {
      const std::size_t above = row[j];
      row[j] =
          std::min({above + 1, row[j - 1] + 1, diagonal + (pattern[i - 1] == name[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return anywhere ? *std::min_element(row.begin(), row.end()) : row.back();
}

bool selects(std::string_view pattern, std::string_view name, NameMatch how) {
  return how == NameMatch::whole ? name == pattern : name.find(pattern) != std::string_view::npos;
}

}  // namespace

std::size_t distance_to_a_part(std::string_view pattern, std::string_view name) {
  return edit_distance(pattern, name, NameMatch::part);
}

std::vector<std::string> nearest_names(std::string_view pattern,
                                       std::span<const std::string_view> names, NameMatch how,
                                       std::size_t limit) {
  // An empty pattern is a part of every name: nothing tells them apart.
  if (pattern.empty() || std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        return selects(pattern, name, how);
      }))
    return {};
  // (distance to a part, whole-name distance, place in `names`) of each near name.
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> near;
  const std::size_t most = pattern.size() / 3;
  for (std::size_t at = 0; at < names.size(); ++at) {
    const std::size_t part = distance_to_a_part(pattern, names[at]);
    if (part <= most)
      near.emplace_back(part, edit_distance(pattern, names[at], NameMatch::whole), at);
  }
  std::sort(near.begin(), near.end());
  std::vector<std::string> found;
  for (const auto& [part, whole, at] : near) {
    if (found.size() == limit || part != std::get<0>(near.front()))
      break;
    found.emplace_back(names[at]);
  }
  return found;
}

}  // namespace runner
