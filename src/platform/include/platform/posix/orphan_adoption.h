#pragma once
// Making this process the one its descendants' orphans come back to, where
// the system allows it.

#include "platform/orphan_adoption.h"

namespace platform {

/// Asks the system to hand this process the orphans of its descendants,
/// even those that left their process group or session. not_available where
/// the system refuses or has no such thing. Never throws.
OrphanAdoption adopt_orphans();

}  // namespace platform
