#pragma once
// A kiv home as the tests lay it out and read it back: the names kiv looks
// for, the sentinel texts, perches by role and the spool's version-change
// rows. Built on the platform layer alone, so every test program and the
// benchmarks share one layout on every platform.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

/// The sentinel's file name in the kiv home (QRX_HOME).
inline constexpr std::string_view kSentinelFile = "last-seen-version.json";
/// The changelog's file name in the plugin root (ZEDODE_PLUGIN_ROOT).
inline constexpr std::string_view kChangelogFile = "CHANGELOG.md";
/// The directory of perches in the plugin root.
inline constexpr std::string_view kKiveryDir = "kivery";
/// A perch's readiness marker, empty.
inline constexpr std::string_view kReadyFile = "ready";
/// A perch's descriptor.
inline constexpr std::string_view kPerchDescriptorFile = "info.json";
/// A perch's spool database.
inline constexpr std::string_view kSpoolFile = "spool.db";

/// The version the tests install, and the sentinels of it and of the
/// release before it, as write_sentinel writes them.
inline constexpr std::string_view kInstalledVersion = "1.10.10";
inline constexpr std::string_view kCurrentSentinel = R"({"version":"1.10.10"})";
inline constexpr std::string_view kOlderSentinel = R"({"version":"1.10.9"})";

/// The sentinel text for `version`: {"version":"VERSION"}, compact, no line
/// feed, VERSION inserted unescaped. Never fails but std::bad_alloc.
std::string sentinel_text(std::string_view version);

/// The values that differ between kinds of perch descriptor.
struct PerchRole {
  std::string_view mode;
  std::string_view session_id;
  std::string_view state;
};

inline constexpr PerchRole kListenPerch{
    .mode = "listen", .session_id = "test-session", .state = "listener"};
inline constexpr PerchRole kLivePerch{
    .mode = "live", .session_id = "test-session-live", .state = "live"};
inline constexpr PerchRole kPsychePerch{
    .mode = "psyche", .session_id = "test-session-psyche", .state = "psyche"};

/// The id of live perch `id`'s companion: ID-psyche. Never fails but std::bad_alloc.
std::string companion_id(std::string_view id);

/// The descriptor text for perch `id` in `role` owned by process `pid`:
/// compact JSON, eight members in fixed order, no trailing line feed.
/// Throws std::invalid_argument when `id` is not UTF-8 (a descriptor naming
/// another id would be a fixture that lies); else only std::bad_alloc.
std::string perch_descriptor(std::string_view id, const PerchRole& role, unsigned pid);

/// The directory of perch `id` in `home`.
std::filesystem::path perch_dir(const std::filesystem::path& home, std::string_view id);

/// The spool database of perch `id` in `home`.
std::filesystem::path spool_path(const std::filesystem::path& home, std::string_view id);

/// Lays out perch `id` in `role` in `home`: its directory (and kivery), an
/// empty `ready`, then `info.json` naming `pid` (by default this process,
/// which outlives the test). Returns the perch directory. Throws
/// std::invalid_argument, before writing anything, when `id` is not UTF-8;
/// the system's error when a write fails, and what was written stays.
std::filesystem::path lay_out_perch(const std::filesystem::path& home, std::string_view id,
                                    const PerchRole& role,
                                    std::optional<unsigned> pid = std::nullopt);

/// Lays out the live perch `id`, complete, then its companion
/// companion_id(id). Throws as lay_out_perch does.
void lay_out_live_perch(const std::filesystem::path& home, std::string_view id,
                        std::optional<unsigned> pid = std::nullopt);

/// What lay_out_home writes in a home; a part left empty is not written.
struct HomeLayout {
  /// Ordinary perches (kListenPerch), in this order.
  std::vector<std::string> perches = {};
  /// Live perches, each followed by its companion (lay_out_live_perch).
  std::vector<std::string> live_perches = {};
  /// CHANGELOG.md's whole text (kFixtureChangelog: the fixture's).
  std::optional<std::string_view> changelog = std::nullopt;
  /// The sentinel's whole text (sentinel_text(VERSION), or any bytes).
  std::optional<std::string> sentinel = std::nullopt;
  /// The process the perches name; none: this one.
  std::optional<unsigned> pid = std::nullopt;
};

/// Lays out `layout` in the existing directory `home` in the order a case
/// does: perches, then the changelog, then the sentinel. Throws
/// std::invalid_argument, before writing anything, when a perch id is not
/// UTF-8; the system's error when a write fails, and what was written stays.
void lay_out_home(const std::filesystem::path& home, const HomeLayout& layout);

/// The body of the newest (greatest id) version-change message in the spool
/// database `spool`, or none: no file (none is created), no table, no row,
/// a NULL or non-text body, invalid UTF-8, or any SQLite error.
std::optional<std::string> latest_version_change(const std::filesystem::path& spool);

/// The number of version-change messages in the spool database `spool`; 0
/// when there is no file (none is created) or on any failure.
std::int64_t count_version_changes(const std::filesystem::path& spool);

}  // namespace testkit
