#pragma once
// `kiv version-remind <VERSION>`: records a version as the last one seen,
// for example to replay the reminder of an update after a rollback.

#include <ostream>
#include <string_view>

#include "kiv/context.h"

namespace kiv {

/// Exit statuses of version-remind.
enum RemindExit : int { kRemindRecorded = 0, kRemindRefused = 1 };

/// Records `version` in `context`'s sentinel, also when it is older than the
/// recorded one, waiting at most context.limits.remind_lock for the
/// sentinel lock. Returns kRemindRefused, with one line on `diagnostics` and
/// the sentinel untouched, when `version` is not a semantic version, its
/// sentinel would be larger than kSentinelLimit (the hook could not read it
/// back), the lock stays held, or the write fails. Never throws.
int run_version_remind(const KivContext& context, std::string_view version,
                       std::ostream& diagnostics);

}  // namespace kiv
