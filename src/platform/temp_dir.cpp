#include "platform/temp_dir.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/detail/temp_dir_backend.h"
#include "platform/executable.h"
#include "platform/fd_io.h"

namespace platform {

std::string TreeRemoval::reason() const {
  std::string text;
  for (const auto& mount : mounts_left) {
    text += (text.empty() ? "" : "; ") + path_text(mount) +
            " is a mount point (another file system), left as it is";
  }
  if (error)
    text += (text.empty() ? "" : "; ") + *error;
  return text;
}

TempDir::TempDir(std::string_view prefix) {
  const std::filesystem::path made = detail::make_private_directory(prefix);
  // Canonical, so that every path derived from it compares equal to what
  // other programs see (TMPDIR may reach the directory through a link).
  std::error_code error;
  path_ = std::filesystem::canonical(made, error);
  if (error)
    path_ = std::filesystem::absolute(made);
  hard_stop_.emplace([this] { remove_tree_on_one_file_system(path_); });
}

void TempDir::keep() {
  hard_stop_.reset();
  kept_ = true;
}

TempDir::~TempDir() {
  if (kept_)
    return;
  const TreeRemoval removal = remove_tree_on_one_file_system(path_);
  // Only now: a stop at once meanwhile must still find the tree to remove.
  hard_stop_.reset();
  if (!removal.error && removal.mounts_left.empty())
    return;
  // Never left behind silently; unbuffered, so that it shows even when the
  // process ends soon after.
  try {
    write_all(STDERR_FILENO,
              "warning: cannot remove temporary directory " + path_text(path_) + ": " +
                  removal.reason() + "\n",
              "stderr");
  } catch (const std::system_error&) {
    // Nowhere left to say it.
  }
}

}  // namespace platform
