#pragma once
// Tests that lay out symbolic links, on systems where a test may not make
// them (Windows without the privilege, runtimes without the call).

#include <filesystem>

namespace support {

/// Skips the running test, saying why, when a symbolic link cannot be made
/// in `directory` (tried with a link named ".symlink-probe", removed again).
/// Returns normally when links can be made.
void skip_without_symlinks(const std::filesystem::path& directory);

}  // namespace support
