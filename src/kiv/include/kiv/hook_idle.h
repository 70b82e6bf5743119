#pragma once
// `kiv hook-idle`, the Stop hook: when kiv was updated since the user last
// saw it, leave a version-change block in the session's spool; otherwise
// nudge a live session's companion. It must never break its host.

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "kiv/context.h"
#include "kiv/deadline.h"
#include "kiv/semver.h"

namespace kiv {

/// What the sentinel calls for, given the installed version.
enum class SentinelAction {
  leave,   ///< it records exactly the installed version
  record,  ///< missing, invalid, newer, or the same release in another spelling
  remind,  ///< it records an older version: tell the user
};

/// Decides what to do with a sentinel recording `recorded` (none when missing
/// or invalid) while `installed` runs. Never fails.
SentinelAction decide_sentinel_action(const std::optional<Version>& recorded,
                                      const Version& installed);

/// How a hook run ended.
enum class HookOutcome {
  guarded,              ///< echo-commune guard or an active stop hook: nothing touched
  unchanged,            ///< the sentinel already recorded the installed version
  recorded,             ///< the installed version was recorded, nothing enqueued
  emitted,              ///< one version-change message enqueued, then recorded
  emitted_earlier,      ///< an earlier run had queued the message; now recorded
  queued_not_recorded,  ///< message in the spool, sentinel not advanced: reported
  pending_no_perch,     ///< older sentinel but no perch for the session: left pending
  enqueue_failed,       ///< the spool refused the message: left pending, reported
  sentinel_unreadable,  ///< a sentinel is there but cannot be read: left alone, reported
  lock_busy,            ///< another run held the sentinel lock: left to it, quietly
  payload_unreadable,   ///< no JSON payload by the deadline: nothing touched, reported
  failed,               ///< another error, reported on the diagnostics stream
};

/// Supplies the payload, waiting for it no longer than the deadline given;
/// called at most once, only past the environment guard. Throws what it
/// cannot read (too large, not ended by the deadline, a read error).
using PayloadReader = std::function<std::string(const Deadline&)>;

/// Runs the Stop hook in `context`. Writes one line per problem to
/// `diagnostics` (a line that cannot be written is dropped) and nothing
/// anywhere else but the kiv home; the wait for the payload and every wait
/// for other processes draw on one budget, context.limits.hook_run. Never
/// throws.
HookOutcome run_hook_idle(const KivContext& context, const PayloadReader& read_payload,
                          std::ostream& diagnostics);

}  // namespace kiv
