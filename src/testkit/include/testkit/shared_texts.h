#pragma once
// Texts that several test programs must agree on, defined once: the fixture
// changelog (written by the suite, read by kiv's own tests and by the
// generator of the block reference), the texts every version-change block
// holds, the reference file's path and the two spool queries.

#include <array>
#include <string_view>

namespace testkit {

/// The fixture changelog: six releases, 1.10.10 (2026-05-16) down to 1.10.5
/// (2026-05-11), 25 lines and 312 bytes, each line ending in a line feed.
inline constexpr std::string_view kFixtureChangelog =
    "# Changelog\n"
    "\n"
    "## [1.10.10] - 2026-05-16\n"
    "\n"
    "- Multi-step test entry for 1.10.10.\n"
    "\n"
    "## [1.10.9] - 2026-05-15\n"
    "\n"
    "- Entry for 1.10.9.\n"
    "\n"
    "## [1.10.8] - 2026-05-14\n"
    "\n"
    "- Entry for 1.10.8.\n"
    "\n"
    "## [1.10.7] - 2026-05-13\n"
    "\n"
    "- Entry for 1.10.7.\n"
    "\n"
    "## [1.10.6] - 2026-05-12\n"
    "\n"
    "- Entry for 1.10.6.\n"
    "\n"
    "## [1.10.5] - 2026-05-11\n"
    "\n"
    "- Entry for 1.10.5.\n";
static_assert(kFixtureChangelog.size() == 312);

/// The texts every version-change block holds for the change from 1.10.9 to
/// 1.10.10 with the fixture changelog: its opening and closing tags, the
/// versions, the step count, the changelog's path and the three answers it
/// offers, and what it asks to read. Checked in kiv's own block tests and by
/// the suite's reference case.
inline constexpr std::array<std::string_view, 10> kBlockRequiredTexts{
    "<qrx-version-changelog>",
    "</qrx-version-changelog>",
    "<old>1.10.9</old>",
    "<new>1.10.10</new>",
    "<step_count>1</step_count>",
    "<changelog_path>$ZEDODE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>",
    R"("Yes, full changelog")",
    R"("Yes, highlights only")",
    R"("Skip")",
    "read $ZEDODE_PLUGIN_ROOT/CHANGELOG.md",
};

/// The block reference file, relative to the repository root (the suite's
/// working directory).
inline constexpr std::string_view kBlockReferencePath =
    "tests/fixtures/version_changelog_block_reference.txt";

/// The body of the newest version-change message in a spool.
inline constexpr std::string_view kLatestVersionChangeQuery =
    "SELECT body FROM messages WHERE from_id = 'version-change' ORDER BY id DESC LIMIT 1";

/// The number of version-change messages in a spool.
inline constexpr std::string_view kVersionChangeCountQuery =
    "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change'";

}  // namespace testkit
