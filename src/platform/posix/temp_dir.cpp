#include "platform/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <system_error>

#include "platform/detail/temp_dir_backend.h"
#include "platform/mount_identity.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// The system's temporary directory; a bad TMPDIR is named in the error.
std::filesystem::path temp_directory() {
  std::error_code error;
  auto path = std::filesystem::temp_directory_path(error);
  if (error) {
    const char* tmpdir = ::getenv("TMPDIR");
    throw std::system_error(
        error, std::string("temporary directory ") + (tmpdir != nullptr ? tmpdir : "/tmp"));
  }
  return path;
}

// Removes what directory `dir` (at `path`) holds, depth first, staying on
// the file system of `root`.
class TreeRemover {
 public:
  TreeRemover(MountIdentity root, TreeRemoval& removal) : root_(root), removal_(removal) {}

  void empty(int dir, const std::filesystem::path& path) {
    for (const std::string& name : names_in(dir, path)) {
      const auto entry = path / name;
      struct stat info;
      if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("fstatat " + entry.string());
        continue;
      }
      if (S_ISDIR(info.st_mode) && !remove_below(dir, name, entry))
        continue;
      if (::unlinkat(dir, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0)
        fail("unlinkat " + entry.string());
    }
  }

 private:
  // Empties the directory `name` in `dir`; false when it must stay (another
  // mount, or it cannot be opened).
  bool remove_below(int dir, const std::string& name, const std::filesystem::path& entry) {
    UniqueFd sub(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!sub) {
      fail("open " + entry.string());
      return false;
    }
    // Judged on the opened directory, so a swap after the look cannot lead
    // the removal elsewhere.
    const auto identity = mount_identity(sub.get());
    if (!identity) {
      fail(std::string(kMountIdentityCall) + " " + entry.string());
      return false;
    }
    if (identity->crosses_from(root_)) {
      removal_.mounts_left.push_back(entry);
      return false;
    }
    empty(sub.get(), entry);
    return true;
  }

  std::vector<std::string> names_in(int dir, const std::filesystem::path& path) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given: a duplicate keeps `dir`.
    UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!copy) {
      fail("fcntl " + path.string());
      return names;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> owner(::fdopendir(copy.get()), ::closedir);
    if (!owner) {
      fail("fdopendir " + path.string());
      return names;
    }
    copy.release();  // the stream owns it now
    DIR* stream = owner.get();
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..")
        names.emplace_back(name);
    }
    return names;
  }

  // Records the first failure; a directory that holds a mount left in place
  // is not empty, and that is said by naming the mount.
  void fail(const std::string& what) {
    if (errno == ENOTEMPTY && !removal_.mounts_left.empty())
      return;
    if (!removal_.error)
      removal_.error = system_error(what).what();
  }

  MountIdentity root_;
  TreeRemoval& removal_;
};

}  // namespace

std::filesystem::path temporary_directory() {
  return temp_directory();
}

TreeRemoval remove_tree_on_one_file_system(const std::filesystem::path& root) {
  TreeRemoval removal;
  const UniqueFd dir(
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!dir) {
    // Already gone is as good as removed.
    if (errno != ENOENT)
      removal.error = system_error("open " + root.string()).what();
    return removal;
  }
  const auto identity = mount_identity(dir.get());
  if (!identity) {
    removal.error = system_error(std::string(kMountIdentityCall) + " " + root.string()).what();
    return removal;
  }
  // The root itself may be a mount point (a tmpfs TMPDIR); what counts is
  // what lies below it.
  MountIdentity root_identity = *identity;
  root_identity.mount_root = false;
  TreeRemover(root_identity, removal).empty(dir.get(), root);
  if (::rmdir(root.c_str()) != 0 && !removal.error && removal.mounts_left.empty())
    removal.error = system_error("rmdir " + root.string()).what();
  return removal;
}

std::filesystem::path detail::make_private_directory(std::string_view prefix) {
  // mkdtemp picks a unique name and creates the directory with mode 0700.
  std::string pattern = (temp_directory() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw system_error("mkdtemp " + pattern);
  return pattern;
}

}  // namespace platform
