#pragma once
// The sentinel file records the last kiv version the user has seen, so the
// Stop hook can tell when an update happened.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "kiv/semver.h"
#include "platform/file_io.h"

namespace kiv {

/// The sentinel's file name in the kiv home.
inline constexpr std::string_view kSentinelFileName = "last-seen-version.json";

/// The most a sentinel may hold; larger content is not a valid sentinel.
inline constexpr std::size_t kSentinelLimit = 64 * 1024;

/// What the sentinel file holds.
enum class SentinelState {
  missing,   ///< no file: a first install
  invalid,   ///< not a sentinel record, or past kSentinelLimit
  recorded,  ///< a valid record of a version
};

/// One reading of the sentinel file.
struct SentinelReading {
  SentinelState state = SentinelState::missing;
  std::optional<Version> version;  ///< the recorded version; set exactly when recorded
  platform::FileStamp stamp;       ///< which version of the file was read; zero when missing
  std::string problem;             ///< why content was refused unread (its size), else empty
};

/// Reads the sentinel at `file`. Content that is not a JSON object whose
/// "version" member is a semantic-version string, or that is larger than
/// kSentinelLimit, is invalid and never used beyond this check. Throws
/// std::system_error or platform::NotRegularFile when a file is there but
/// cannot be read: it may hold a pending change, so callers leave it alone.
SentinelReading load_sentinel(const std::filesystem::path& file);

/// The sentinel's compact text for `version`: {"version":"1.10.10"}. Never fails.
std::string sentinel_text(const Version& version);

/// The file beside the sentinel that names its latest write by kiv: a
/// random id, new with every write, so two writes are told apart even when
/// the file system reuses the inode and keeps whole seconds only.
inline constexpr std::string_view kSentinelWriteIdFileName = ".last-seen-version.write-id";

/// The write id recorded beside the sentinel `file`; empty when there is
/// none or it cannot be read (the sentinel's stamp then stands alone).
/// Never throws but std::bad_alloc.
std::string read_sentinel_write_id(const std::filesystem::path& file);

/// Replaces the sentinel at `file` with sentinel_text(version) atomically, so
/// a reader sees the old or the new record, never a torn one, keeping the
/// permission bits of the file it replaces. Throws std::system_error naming
/// the failed call; the old file then stays intact.
void write_sentinel(const std::filesystem::path& file, const Version& version);

/// Records a new random write id beside the sentinel `file`, in place and
/// never through a link; call it holding the sentinel lock, as every reader
/// does. A replay renews it before writing the sentinel (if only the id is
/// new, a reminder may repeat, never be lost), an advance after (if only the
/// sentinel is new, nothing repeats). Throws std::system_error naming the
/// failed call, platform::NotRegularFile or HardLinkRefused.
void renew_sentinel_write_id(const std::filesystem::path& file);

}  // namespace kiv
