#pragma once
// A perch's spool: the SQLite database through which kiv hands messages to
// the session, instead of the hook's standard output.

#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/deadline.h"

namespace kiv {

/// The spool's file name inside a perch directory.
inline constexpr std::string_view kSpoolFileName = "spool.db";

/// The sender of version-change messages.
inline constexpr std::string_view kVersionChangeSender = "version-change";

/// One message, and what makes a later attempt to queue it the same one.
struct SpoolMessage {
  std::string_view from_id;
  std::string_view body;
  /// Names one attempt to deliver: a message with the same sender and body
  /// queued earlier under the same key is not queued again.
  std::string_view once_key;
};

/// What enqueue_message did.
enum class Enqueued {
  added,           ///< the message is now in the spool
  already_queued,  ///< an earlier run queued it under the same key; nothing added
};

/// Appends `message` to the table `messages` of the spool at `spool` in one
/// transaction, unless it is already queued under its key; every wait for
/// other connections (to begin, for each statement, to commit) ends by
/// `deadline`. A missing spool is created with the message in it and
/// appears whole or not at all. A failure that may pass (an I/O error, a
/// read-only file in a writable directory) is tried again a few times on a
/// new connection by `deadline`; the message is still queued once. Never writes through a link: not
/// one in `spool`'s path (give its directory in canonical form), nor a spool or a companion file
/// (-journal, -wal, -shm) that is a symbolic link or has more than one hard link. Throws
/// std::runtime_error naming the failed step and `spool` (what it waited for when the deadline
/// passed, a refused link, a spool that is not a regular file, a directory it cannot write);
/// nothing is added then.
Enqueued enqueue_message(const std::filesystem::path& spool, const SpoolMessage& message,
                         const Deadline& deadline);

/// The start of the names under which new spools are built beside
/// spool.db: ".spool.db.new-", then the builder's process id, '-' and a
/// random number. Never fails.
std::string spool_staging_prefix();

}  // namespace kiv
