#pragma once
// What kiv's own tests lay out in a kiv home and read back from it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/context.h"
#include "testkit/kiv_home.h"

namespace kiv::testing {

/// The canonical block: the change 1.10.9 -> 1.10.10 with the fixture changelog.
std::string canonical_block();

/// A context on `home`, which is also the plugin root, running `installed`.
KivContext home_context(const std::filesystem::path& home, std::string_view installed);

/// Lays out perch `id` in `home` (testkit::lay_out_perch) for session
/// `session_id` in `mode`, its state named as its mode. Returns the perch
/// directory. Throws std::system_error naming the failed call.
std::filesystem::path add_perch(const std::filesystem::path& home, std::string_view id,
                                std::string_view session_id, std::string_view mode);

}  // namespace kiv::testing
