#pragma once
// A kiv run killed at the wrong moment leaves its private temporary files
// behind; a later run, holding the sentinel lock, removes them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/context.h"

namespace kiv {

/// Removes from `directory` every entry named `prefix`, a process id and
/// '-' (then anything) whose process is no longer running. Entries of live
/// writers, of writers that cannot be told gone, and all other names stay.
/// Returns one line per entry that could not be removed ("unlink PATH:
/// reason"); an unlistable directory has nothing to remove. Never throws
/// but std::bad_alloc.
std::vector<std::string> remove_files_of_dead_writers(const std::filesystem::path& directory,
                                                      std::string_view prefix);

/// Removes the temporaries of dead kiv runs in `context`'s home: sentinel
/// replacements in the home, spools being built in each perch of a
/// `kivery` that is not a link. Call it
/// while holding the sentinel lock. Returns the problems as above.
std::vector<std::string> tidy_after_dead_runs(const KivContext& context);

}  // namespace kiv
