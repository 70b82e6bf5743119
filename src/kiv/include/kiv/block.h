#pragma once
// The version-change block: the message kiv leaves in the session's spool
// after an update, asking the agent to offer the user the changelog.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/changelog.h"
#include "kiv/semver.h"

namespace kiv {

/// The block's text with the placeholders {old}, {new}, {step_count},
/// {old_date} and {new_date}. The changelog is named through the unexpanded
/// variable reference because the agent, not kiv, resolves it.
extern const std::string_view kBlockTemplate;

/// Shown in place of a date when the changelog has no heading for a version.
inline constexpr std::string_view kUndated = "undated";

/// The values that fill the template.
struct BlockFields {
  std::string old_version;
  std::string new_version;
  int step_count = 1;
  std::string old_date;
  std::string new_date;
};

/// The fields for the change from `old_version` to `new_version`: the step
/// count and the release dates taken from `changelog`, kUndated where a
/// heading is missing. Never fails.
BlockFields describe_change(const std::vector<ChangelogEntry>& changelog,
                            const Version& old_version, const Version& new_version);

/// kBlockTemplate with every placeholder replaced by its field, in one pass,
/// so a value is never itself searched for placeholders. Never fails.
std::string render_block(const BlockFields& fields);

}  // namespace kiv
