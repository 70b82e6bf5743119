#include "platform/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/detail/temp_dir_backend.h"
#include "platform/executable.h"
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

struct CloseDir {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
// An open directory stream, closed once; its descriptor serves the *at calls.
using DirStream = std::unique_ptr<DIR, CloseDir>;

// Which file an entry is.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& info) {
  return {.device = info.st_dev, .inode = info.st_ino};
}

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Directory streams kept open on the way down; those of the levels above
// are closed, and a level is reopened through ".." when the removal climbs
// back to it. So the depth of a tree costs no descriptors.
constexpr std::size_t kHeldStreams = 8;

bool too_many_open(int error) {
  return error == EMFILE || error == ENFILE;
}

// A directory of this user that it may not read, search or change is made
// so, as it may always be (rm -rf leaves such directories behind).
bool needs_owner_access(const struct stat& info) {
  return info.st_uid == ::geteuid() && (info.st_mode & S_IRWXU) != S_IRWXU;
}

mode_t with_owner_access(const struct stat& info) {
  return (info.st_mode & 07777) | S_IRWXU;
}

// Empties a directory tree depth first without recursion: one level of
// state per directory on the current path (its name and identity, and the
// names in it that stay), at most kHeldStreams open streams. Stays on the
// file system of the root's mount and records the first failure.
class TreeRemover {
 public:
  TreeRemover(std::filesystem::path root, MountIdentity root_mount, TreeRemoval& removal)
      : root_(std::move(root)), root_mount_(root_mount), removal_(removal) {}

  /// Empties the root, open as `dir` with identity `id`; true when nothing
  /// is left in it.
  bool empty(UniqueFd dir, FileId id) {
    DirStream stream(::fdopendir(dir.get()));
    if (!stream) {
      fail("fdopendir", "");
      return false;
    }
    dir.release();  // the stream owns it now
    levels_.push_back(
        {.name = "", .id = id, .stream = std::move(stream), .left = {}, .unread = false});
    while (!levels_.empty()) {
      if (!step()) {
        levels_.clear();
        return false;
      }
    }
    return root_emptied_;
  }

 private:
  // One directory on the path from the root to the one being emptied.
  struct Level {
    std::string name;  // in its parent; empty for the root
    FileId id;
    DirStream stream;                         // none while the level is far above the current one
    std::set<std::string, std::less<>> left;  // entries that stay, skipped when read again
    bool unread = false;                      // reading it failed: it may hold more
  };

  // Takes the next entry of the deepest level, or climbs out of it once it
  // has none. False when the removal cannot go on safely.
  bool step() {
    Level& level = levels_.back();
    errno = 0;
    const dirent* entry = ::readdir(level.stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        fail("readdir", "");
        level.unread = true;
      }
      return climb();
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && !level.left.contains(name))
      remove_entry(std::string(name));
    return true;
  }

  void remove_entry(const std::string& name) {
    const int dir = ::dirfd(levels_.back().stream.get());
    struct stat info;
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT)
        leave("fstatat", name);
      return;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        leave("unlinkat", name);
      return;
    }
    UniqueFd sub = open_directory(dir, name, info);
    if (!sub)
      return;
    // Judged on the opened directory, so a swap after the look cannot lead
    // the removal elsewhere.
    struct stat opened;
    if (::fstat(sub.get(), &opened) != 0) {
      leave("fstat", name);
      return;
    }
    if (id_of(opened) != id_of(info)) {
      leave_for(name, RemovalHazard::changed_while_removed);
      return;
    }
    const auto mount = mount_identity(sub.get());
    if (!mount) {
      leave(kMountIdentityCall, name);
      return;
    }
    if (mount->crosses_from(root_mount_)) {
      removal_.mounts_left.push_back(path_of(name));
      levels_.back().left.insert(name);
      return;
    }
    if (needs_owner_access(opened) && ::fchmod(sub.get(), with_owner_access(opened)) != 0)
      fail("fchmod", name);
    DirStream stream(::fdopendir(sub.get()));
    if (!stream) {
      leave("fdopendir", name);
      return;
    }
    sub.release();
    levels_.push_back({.name = name,
                       .id = id_of(opened),
                       .stream = std::move(stream),
                       .left = {},
                       .unread = false});
    if (levels_.size() > kHeldStreams)
      levels_[levels_.size() - 1 - kHeldStreams].stream.reset();
  }

  // The directory `name` in `dir`, opened to be emptied; none when it is
  // gone, removed already (empty, though unreadable) or left (said).
  UniqueFd open_directory(int dir, const std::string& name, const struct stat& info) {
    UniqueFd sub = open_at(dir, name.c_str(), kOpenDirectory);
    if (!sub && errno == EACCES && needs_owner_access(info) &&
        ::fchmodat(dir, name.c_str(), with_owner_access(info), AT_SYMLINK_NOFOLLOW) == 0)
      sub = open_at(dir, name.c_str(), kOpenDirectory);
    if (sub)
      return sub;
    const int open_error = errno;
    // An empty directory needs no reading to be removed.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
      return {};
    errno = open_error;
    leave("open", name);
    return {};
  }

  // openat, tried again with only the deepest stream held when the
  // descriptors run out.
  UniqueFd open_at(int dir, const char* name, int flags) {
    UniqueFd fd(::openat(dir, name, flags));
    if (!fd && too_many_open(errno) && release_streams())
      fd = UniqueFd(::openat(dir, name, flags));
    return fd;
  }

  // Closes every stream but the deepest level's; true when one was open.
  bool release_streams() {
    bool released = false;
    for (std::size_t index = 0; index + 1 < levels_.size(); ++index) {
      released = released || levels_[index].stream != nullptr;
      levels_[index].stream.reset();
    }
    return released;
  }

  // Leaves the deepest level, now read to its end, and removes it from its
  // parent unless something in it stays. False when its parent cannot be
  // reopened as the directory it was.
  bool climb() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    const bool emptied = done.left.empty() && !done.unread;
    if (levels_.empty()) {
      root_emptied_ = emptied;
      return true;
    }
    Level& parent = levels_.back();
    if (!parent.stream && !reopen(parent, ::dirfd(done.stream.get())))
      return false;
    done.stream.reset();
    if (!emptied) {
      parent.left.insert(done.name);
      return true;
    }
    if (::unlinkat(::dirfd(parent.stream.get()), done.name.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT)
      leave("unlinkat", done.name);
    return true;
  }

  // Opens `parent` again as ".." of the directory `child`, checked to be
  // the directory it was; reading starts over, past what stays.
  bool reopen(Level& parent, int child) {
    UniqueFd up = open_at(child, "..", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (!up || ::fstat(up.get(), &info) != 0) {
      fail(up ? "fstat" : "open", "");
      return false;
    }
    if (id_of(info) != parent.id) {
      fail_for(RemovalHazard::moved_while_removed, path_of(""));
      return false;
    }
    parent.stream.reset(::fdopendir(up.get()));
    if (!parent.stream) {
      fail("fdopendir", "");
      return false;
    }
    up.release();
    return true;
  }

  // The path of `name` in the deepest level (the level itself for "").
  std::filesystem::path path_of(const std::string& name) const {
    std::filesystem::path path = root_;
    for (std::size_t index = 1; index < levels_.size(); ++index) path /= levels_[index].name;
    return name.empty() ? path : path / name;
  }

  // Records the failure of `call` on `name` in the deepest level (errno
  // says why), which then stays.
  void leave(const char* call, const std::string& name) {
    fail(call, name);
    levels_.back().left.insert(name);
  }
  void leave_for(const std::string& name, RemovalHazard hazard) {
    fail_for(hazard, path_of(name));
    levels_.back().left.insert(name);
  }

  // Records the first failure: `call` on `name` in the deepest level (""
  // for that level itself), for the reason errno gives.
  void fail(const char* call, const std::string& name) {
    const int error = errno;
    if (!removal_.error && !removal_.hazard)
      removal_.error =
          system_error(std::string(call) + " " + path_text(path_of(name)), error).what();
  }
  void fail_for(RemovalHazard hazard, std::filesystem::path path) {
    if (!removal_.error && !removal_.hazard)
      removal_.hazard = RemovalStop{hazard, std::move(path), {}};
  }

  std::filesystem::path root_;
  MountIdentity root_mount_;
  TreeRemoval& removal_;
  std::vector<Level> levels_;
  bool root_emptied_ = false;
};

// The root opened to be emptied; a directory of this user's that it may not
// read is made readable first (once it is known to be the one made there).
UniqueFd open_root(const std::filesystem::path& root,
                   const std::optional<DirectoryIdentity>& made) {
  UniqueFd dir(::open(root.c_str(), kOpenDirectory));
  if (dir || errno != EACCES)
    return dir;
  struct stat info;
  if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !needs_owner_access(info) ||
      (made && (info.st_dev != made->device || info.st_ino != made->inode)) ||
      ::fchmodat(AT_FDCWD, root.c_str(), with_owner_access(info), AT_SYMLINK_NOFOLLOW) != 0) {
    errno = EACCES;
    return dir;
  }
  return UniqueFd(::open(root.c_str(), kOpenDirectory));
}

// The directory `made` in the directory holding `root`, when it was moved
// there under another name; none when it is not there.
std::optional<std::filesystem::path> moved_within_parent(const std::filesystem::path& root,
                                                         const DirectoryIdentity& made) {
  // A parent that cannot be read hides it: not found, and the root's own
  // problem is still said.
  const std::filesystem::path parent = root.parent_path();
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!dir)
    return std::nullopt;
  const int fd = dir.get();
  const DirStream stream(::fdopendir(fd));
  if (!stream)
    return std::nullopt;
  dir.release();
  while (const dirent* entry = ::readdir(stream.get())) {
    if (entry->d_ino != made.inode || root.filename() == entry->d_name)
      continue;
    struct stat info;
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
        info.st_dev == made.device && info.st_ino == made.inode)
      return parent / entry->d_name;
  }
  return std::nullopt;
}

RootFound kind_found(mode_t mode) {
  if (S_ISLNK(mode))
    return RootFound::symbolic_link;
  if (S_ISREG(mode))
    return RootFound::regular_file;
  if (S_ISFIFO(mode))
    return RootFound::fifo;
  if (S_ISSOCK(mode))
    return RootFound::socket;
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return RootFound::device;
  return RootFound::other_kind;
}

// Records in `removal` what stands at `root` (lstat'ed as `info`) instead of
// the directory made there.
void record_what_stands_at(const std::filesystem::path& root, const struct stat& info,
                           TreeRemoval& removal) {
  removal.root_found = kind_found(info.st_mode);
  if (S_ISLNK(info.st_mode)) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(root, error);
    if (!error)
      removal.root_link_target = std::move(target);
  }
}

// When the root's path no longer opens as a directory: gone (as good as
// removed, unless the directory made there is found moved), or something
// else stands there.
void judge_unopenable_root(const std::filesystem::path& root,
                           const std::optional<DirectoryIdentity>& made, int open_error,
                           TreeRemoval& removal) {
  struct stat info;
  const bool gone = ::lstat(root.c_str(), &info) != 0;
  if (gone && errno != ENOENT) {
    removal.error = system_error("lstat " + path_text(root)).what();
    return;
  }
  if (!made) {
    if (!gone)
      removal.error = system_error("open " + path_text(root), open_error).what();
    return;
  }
  if (!gone)
    record_what_stands_at(root, info, removal);
  removal.moved_to = moved_within_parent(root, *made);
}

// Whether the root, opened as `info` and `mount`, is still the directory
// made there.
enum class RootState { made_there, mounted_on, replaced };

RootState root_state(const DirectoryIdentity& made, const struct stat& info,
                     const MountIdentity& mount) {
  if (mount.mount_root || static_cast<std::uint64_t>(info.st_dev) != made.device ||
      (made.mount_id && mount.mount_id && *made.mount_id != *mount.mount_id))
    return RootState::mounted_on;
  if (static_cast<std::uint64_t>(info.st_ino) != made.inode)
    return RootState::replaced;
  return RootState::made_there;
}

}  // namespace

std::filesystem::path temporary_directory() {
  return temp_directory();
}

TreeRemoval remove_tree_on_one_file_system(const std::filesystem::path& root,
                                           const std::optional<DirectoryIdentity>& made) {
  TreeRemoval removal;
  removal.root = root;
  UniqueFd dir = open_root(root, made);
  if (!dir) {
    const int open_error = errno;
    if (open_error == ENOENT || open_error == ENOTDIR || open_error == ELOOP)
      judge_unopenable_root(root, made, open_error, removal);
    else
      removal.error = system_error("open " + path_text(root), open_error).what();
    return removal;
  }
  struct stat info;
  if (::fstat(dir.get(), &info) != 0) {
    removal.error = system_error("fstat " + path_text(root)).what();
    return removal;
  }
  const auto mount = mount_identity(dir.get());
  if (!mount) {
    removal.error = system_error(std::string(kMountIdentityCall) + " " + path_text(root)).what();
    return removal;
  }
  switch (made ? root_state(*made, info, *mount) : RootState::made_there) {
    case RootState::made_there:
      break;
    case RootState::mounted_on:
      // What is mounted there hides the directory made there, below it.
      removal.root_found = RootFound::mount_point;
      return removal;
    case RootState::replaced:
      // The directory made there may have been moved beside it.
      removal.root_found = RootFound::other_directory;
      removal.moved_to = moved_within_parent(root, *made);
      return removal;
  }
  if (needs_owner_access(info) && ::fchmod(dir.get(), with_owner_access(info)) != 0 &&
      !removal.error)
    removal.error = system_error("fchmod " + path_text(root)).what();
  // The root itself may be a mount point (a tmpfs TMPDIR); what counts is
  // what lies below it.
  MountIdentity root_mount = *mount;
  root_mount.mount_root = false;
  const bool emptied = TreeRemover(root, root_mount, removal).empty(std::move(dir), id_of(info));
  if (emptied && ::rmdir(root.c_str()) != 0 && errno != ENOENT && !removal.error)
    removal.error = system_error("rmdir " + path_text(root)).what();
  return removal;
}

detail::MadeDirectory detail::make_private_directory(std::string_view prefix) {
  // mkdtemp picks a unique name and creates the directory with mode 0700.
  std::string pattern = (temp_directory() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw system_error("mkdtemp " + pattern);
  // Which directory it is, so that removing it later enters nothing put in
  // its place. A mount id only where the system gives one.
  const UniqueFd dir(::open(pattern.c_str(), kOpenDirectory));
  struct stat info;
  if (!dir || ::fstat(dir.get(), &info) != 0) {
    const std::system_error error = system_error((dir ? "fstat " : "open ") + pattern);
    (void)::rmdir(pattern.c_str());  // the error above is the one to say
    throw error;
  }
  const auto mount = mount_identity(dir.get());
  return {pattern, DirectoryIdentity{.device = static_cast<std::uint64_t>(info.st_dev),
                                     .inode = static_cast<std::uint64_t>(info.st_ino),
                                     .mount_id = mount ? mount->mount_id : std::nullopt}};
}

}  // namespace platform
