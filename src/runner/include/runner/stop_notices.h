#pragma once
// What a run says on stderr when the user (or the system) asks it to stop.

#include "platform/interrupt.h"

namespace runner {

/// The runner's words for a stop request, for platform::InterruptWatcher:
/// on the first, "\nSIGINT: stopping once the running cases have cleaned
/// up; send it again to stop at once\n"; on a second, "\nerror: SIGINT
/// again: stopped at once; the report is incomplete\n". Never fails.
platform::StopNotices stop_notices();

}  // namespace runner
