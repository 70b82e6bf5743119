/*
 * Turns a version change into the text block that reports it. describe_change gathers the
 * versions, their dates and the step count from the changelog entries, and render_block puts those
 * fields into the fixed template in a single pass from left to right.
 */
#include "kiv/block.h"

#include <array>
#include <utility>

namespace kiv {

// Only the braced names listed in render_block are filled in; $ZEDODE_PLUGIN_ROOT goes out
// literally, and so would a new placeholder without an entry there.
const std::string_view kBlockTemplate =
    R"(<qrx-version-changelog>
<old>{old}</old>
<old_date>{old_date}</old_date>
<new>{new}</new>
<new_date>{new_date}</new_date>
<step_count>{step_count}</step_count>
<changelog_path>$ZEDODE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>
kiv was updated from {old} ({old_date}) to {new} ({new_date}); releases since the user last saw kiv: {step_count}.
Ask the user whether they want to hear what changed, offering exactly these three answers: "Yes, full changelog", "Yes, highlights only", "Skip".
For "Yes, full changelog", read $ZEDODE_PLUGIN_ROOT/CHANGELOG.md and walk through every entry after {old} up to and including {new}.
For "Yes, highlights only", read $ZEDODE_PLUGIN_ROOT/CHANGELOG.md and give only the most notable changes of those entries.
For "Skip", say nothing more about the update.
</qrx-version-changelog>)";

BlockFields describe_change(const std::vector<ChangelogEntry>& changelog,
                            const Version& old_version, const Version& new_version) {
  // Covers both a version with no heading and a heading with no date.
  const auto date_or_stand_in = [&](const Version& version) {
    return release_date(changelog, version).value_or(std::string(kUndated));
  };
  return BlockFields{.old_version = to_string(old_version),
                     .new_version = to_string(new_version),
                     .step_count = count_steps(changelog, old_version, new_version),
                     .old_date = date_or_stand_in(old_version),
                     .new_date = date_or_stand_in(new_version)};
}

std::string render_block(const BlockFields& fields) {
  // A named local, because the table below holds only views and this text must outlive the loop.
  const std::string step_count = std::to_string(fields.step_count);
  const std::array<std::pair<std::string_view, std::string_view>, 5> substitutions{{
      {"{old}", fields.old_version},
      {"{new}", fields.new_version},
      {"{step_count}", step_count},
      {"{old_date}", fields.old_date},
      {"{new_date}", fields.new_date},
  }};
  std::string block;
  std::string_view rest = kBlockTemplate;
  // Inserted values go straight to `block` and are never scanned again, so a value containing
  // "{new}" would stay as it is.
  while (!rest.empty()) {
    bool substituted = false;
    for (const auto& [placeholder, value] : substitutions) {
      // The closing brace is part of each placeholder, so "{old}" cannot match the start of
      // "{old_date}" and the table's order does not matter.
      if (rest.starts_with(placeholder)) {
        block += value;
        rest.remove_prefix(placeholder.size());
        substituted = true;
        break;
      }
    }
    // Copies one character when nothing matched, so each round shortens `rest` and the loop ends.
    // For "<old>{old}", five rounds copy the tag and the sixth inserts the version.
    if (!substituted) {
      block += rest.front();
      rest.remove_prefix(1);
    }
  }
  return block;
}

}  // namespace kiv
