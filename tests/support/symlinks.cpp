/*
 * Makes a real link to learn whether links are allowed; the target's name is arbitrary and need
 * not exist.
 */
#include "support/symlinks.h"

#include <fmt/format.h>

#include <system_error>

#include "runner/check.h"

namespace support {

void skip_without_symlinks(const std::filesystem::path& directory) {
  const auto probe = directory / ".symlink-probe";
  std::error_code error;
  std::filesystem::create_symlink("target", probe, error);
  if (error) {
    runner::skip(
        fmt::format("needs symbolic links, which cannot be made here: {}", error.message()));
  }
  // A failed removal lands in error, which is ignored, instead of throwing.
  std::filesystem::remove(probe, error);
}

}  // namespace support
