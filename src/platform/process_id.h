#pragma once
// The id of the running process.

namespace platform {

/// This process's id as the system numbers it. Never fails.
unsigned current_process_id();

}  // namespace platform
