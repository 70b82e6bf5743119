#pragma once
// A perch's spool: the SQLite database through which kiv hands messages to
// the session, instead of the hook's standard output.

#include <filesystem>
#include <string_view>

namespace kiv {

/// The spool's file name inside a perch directory.
inline constexpr std::string_view kSpoolFileName = "spool.db";

/// The sender of version-change messages.
inline constexpr std::string_view kVersionChangeSender = "version-change";

/// Appends one message from `from_id` with `body` to the table `messages` of
/// the spool at `spool`, in one transaction; waits up to 5 s for other
/// writers. A missing spool is created with the message in it and appears
/// whole or not at all. Throws std::runtime_error naming the failed SQLite
/// step and the path; nothing is added then.
void enqueue_message(const std::filesystem::path& spool, std::string_view from_id,
                     std::string_view body);

}  // namespace kiv
