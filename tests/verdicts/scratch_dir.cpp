#include "verdicts/scratch_dir.h"

namespace verdicts {

// Canonical, so that paths the suite derives from it compare equal to ours.
ScratchDir::ScratchDir() : dir_("verdicts-"), path_(std::filesystem::canonical(dir_.path())) {}

}  // namespace verdicts
