#pragma once
// What kiv's own tests lay out in a kiv home and read back from it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/context.h"

namespace kiv::testing {

/// The canonical block: the change 1.10.9 -> 1.10.10 with the fixture changelog.
std::string canonical_block();

/// A context on `home`, which is also the plugin root, running `installed`.
KivContext home_context(const std::filesystem::path& home, std::string_view installed);

/// Lays out kivery/<id> in `home` with an empty `ready` and an info.json
/// naming `session_id` and `mode`. Returns the perch directory. Throws
/// std::system_error naming the failed call.
std::filesystem::path make_perch(const std::filesystem::path& home, std::string_view id,
                                 std::string_view session_id, std::string_view mode);

/// The number of version-change rows in the spool at `spool`; 0 when the
/// file or its table is missing (the file is never created).
std::int64_t version_change_rows(const std::filesystem::path& spool);

/// The body of the newest version-change row in `spool`, or none.
std::optional<std::string> latest_version_change(const std::filesystem::path& spool);

}  // namespace kiv::testing
