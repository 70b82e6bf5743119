#include "kiv/home_file.h"

#include <string>

#include "platform/executable.h"
#include "platform/file_io.h"

namespace kiv {
namespace {

void refuse_hard_link(const platform::FileLinks& links, const std::filesystem::path& path) {
  if (links.count > 1) {
    throw HardLinkRefused("refused " + platform::path_text(path) + ": a hard link (" +
                          std::to_string(links.count) +
                          " names for one file), not written through");
  }
}

// Looked at again for its links: a file another process put here in
// between is refused or used alike, as when it came a moment later.
void refuse_hard_link_at(const std::filesystem::path& path) {
  refuse_hard_link(platform::links_at(path), path);
}

}  // namespace

bool own_file_exists(const std::filesystem::path& path) {
  if (!platform::regular_file_exists(path))
    return false;
  refuse_hard_link_at(path);
  return true;
}

void refuse_foreign_file(const std::filesystem::path& path) {
  if (platform::regular_file_exists(path))
    refuse_hard_link_at(path);
}

platform::UniqueFd open_or_create_own_file(const std::filesystem::path& path) {
  // Opening without O_TRUNC writes nothing, so the links are checked on the
  // descriptor itself, with no window for a swap.
  platform::UniqueFd fd = platform::open_or_create_regular(path);
  refuse_hard_link(platform::links_of(fd.get(), path), path);
  return fd;
}

void touch_own_file(const std::filesystem::path& path) {
  const platform::UniqueFd fd = open_or_create_own_file(path);
  // Without truncation an existing file's times would stay put, and a
  // watcher of the marker would miss the nudge.
  platform::update_times(fd.get(), path);
}

}  // namespace kiv
