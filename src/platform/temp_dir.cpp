#include "platform/temp_dir.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/detail/temp_dir_backend.h"
#include "platform/fd_io.h"

namespace platform {

TempDir::TempDir(std::string_view prefix, LeftBehindNotice notice) : notice_(notice) {
  const detail::MadeDirectory made = detail::make_private_directory(prefix);
  made_ = made.identity;
  // Canonical, so that every path derived from it compares equal to what
  // other programs see (TMPDIR may reach the directory through a link).
  std::error_code error;
  path_ = std::filesystem::canonical(made.path, error);
  if (error)
    path_ = std::filesystem::absolute(made.path);
  hard_stop_.emplace([this] { remove_tree_on_one_file_system(path_, made_); });
}

void TempDir::keep() {
  hard_stop_.reset();
  done_ = true;
}

TreeRemoval TempDir::remove() {
  if (done_)
    return {};
  TreeRemoval removal = remove_tree_on_one_file_system(path_, made_);
  // Only now: a stop at once meanwhile must still find the tree to remove.
  hard_stop_.reset();
  done_ = true;
  return removal;
}

TempDir::~TempDir() {
  if (done_)
    return;
  const TreeRemoval removal = remove();
  if (removal.nothing_left())
    return;
  // Never left behind silently; unbuffered, so that it shows even when the
  // process ends soon after.
  try {
    write_all(STDERR_FILENO, notice_(path_, removal), "stderr");
  } catch (const std::system_error&) {
    // Nowhere left to say it.
  }
}

}  // namespace platform
