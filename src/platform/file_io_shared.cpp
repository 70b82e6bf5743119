// The parts of file_io.h that every platform shares: they rest only on the
// platform's own primitives.

#include "platform/file_io.h"

namespace platform {

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           std::optional<mode_t> mode) {
  AtomicFile file(path);
  if (mode)
    file.set_mode(*mode);
  file.commit(bytes);
}

void touch_regular_file(const std::filesystem::path& path) {
  const UniqueFd fd = open_or_create_regular(path);
  // Without truncation an existing file's times would stay put, and a
  // watcher of the marker would miss the nudge.
  update_times(fd.get(), path);
}

std::string atomic_write_prefix(std::string_view name) {
  return "." + std::string(name) + ".tmp-";
}

}  // namespace platform
