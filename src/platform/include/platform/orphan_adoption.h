#pragma once
// Whether what this process's children leave behind can be found again.

namespace platform {

/// Whether processes that this process's children leave behind (orphans,
/// including those that left their process group or session) come back to
/// this process, so that they can be found and stopped; or are held with
/// the child from the start (a job object), so that none can escape.
enum class OrphanAdoption { adopted, not_available, held_by_job };

}  // namespace platform
