/*
 * Checks what the removal of a directory tree takes and what it leaves, both through the end of a
 * TempDir and by calling remove_tree_on_one_file_system directly. Each case builds a tree with
 * something awkward in it (a read-only file, links, a FIFO, a mount), has it removed, then looks
 * at the disk for what went and what survived. The helpers link_refusal and make_read_only have
 * one signature and a body per system, so the cases using them are written once. The mount cases
 * need POSIX and root; a refused mount, or a link refused on Windows, skips the case.
 */
#include "platform/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/mount_identity.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

// Makes a symbolic link to `target`, as a user without the privilege may
// where developer mode allows it; why not where this system refuses.
std::optional<std::string> link_refusal(const fs::path& target, const fs::path& link) {
  // Windows has separate kinds of link for directories and files, so the flag must match the
  // target, which therefore has to exist before the link is made.
  const DWORD kind = fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0)
    return std::nullopt;
  return "CreateSymbolicLinkW: error " + std::to_string(::GetLastError());
}

// Read-only files are what a plain delete refuses on Windows.
void make_read_only(const fs::path& path) {
  CHECK_MSG(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY) != 0,
            "SetFileAttributesW: {}", ::GetLastError());
}

#else

// Makes a symbolic link to `target`; every POSIX user may, so a failure
// throws.
std::optional<std::string> link_refusal(const fs::path& target, const fs::path& link) {
  if (fs::is_directory(target))
    fs::create_directory_symlink(target, link);
  else
    fs::create_symlink(target, link);
  return std::nullopt;
}

void make_read_only(const fs::path& path) {
  // Replaces the whole mode, which becomes 0400. POSIX asks for write permission on the holding
  // directory, not on the file, when a name is unlinked.
  fs::permissions(path, fs::perms::owner_read);
}

enum class MountKind { bind, tmpfs };

// A mount on `target`, undone when the owner ends: a bind mount of
// `source`, or a fresh tmpfs (a file system of its own).
class TestMount {
 public:
  TestMount(MountKind kind, const fs::path& source, const fs::path& target) : target_(target) {
    const bool bind = kind == MountKind::bind;
    // Only a bind mount uses `source`; for tmpfs the first argument is a mere label. A failure is
    // kept as text instead of thrown, so that the caller can skip.
    if (::mount(bind ? source.c_str() : "tmpfs", target.c_str(), bind ? nullptr : "tmpfs",
                bind ? static_cast<unsigned long>(MS_BIND) : 0UL, nullptr) != 0)
      failure_ = std::string("mount ") + target.string() + ": " + std::strerror(errno);
  }
  // A copy would unmount the same target a second time.
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  // Unmounts only what was mounted. MNT_DETACH takes the mount out of the tree at once, even while
  // something still uses it.
  ~TestMount() {
    if (!failure_)
      ::umount2(target_.c_str(), MNT_DETACH);
  }
  /// Why the mount could not be made, or none.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  fs::path target_;
  std::optional<std::string> failure_;
};

// A tree with a mount of `kind` inside: the removal leaves the mount and
// what it holds, and removes the rest.
void check_removal_leaves_the_mount(MountKind kind) {
  if (::geteuid() != 0)
    runner::skip("a mount needs root");
  const auto outside = testkit::scratch_dir();
  const auto tree = testkit::scratch_dir();
  fs::create_directories(tree / "a" / "mnt");
  fs::create_directories(tree / "b" / "c");
  platform::write_file(tree / "b" / "c" / "file", "x");
  // Declared after both scratch directories, so it is unmounted before either of them ends.
  const TestMount mount(kind, outside.path(), tree / "a" / "mnt");
  if (mount.failure())
    runner::skip("cannot mount here: " + *mount.failure());
  // Written only after mounting, so the file lands in the mounted file system; written earlier, it
  // would be hidden beneath the mount.
  platform::write_file(tree / "a" / "mnt" / "keep.txt", "kept");

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree.path());
  // A mount left in place is reported in mounts_left and does not count as an error, although `a`
  // and the root must stay to hold it.
  CHECK_EQ(removal.error, std::optional<std::string>(), "no failure besides the mount");
  CHECK_EQ(removal.mounts_left.size(), std::size_t{1}, "one mount left");
  CHECK_EQ(removal.mounts_left.front().string(), (tree / "a" / "mnt").string(), "the mount");
  CHECK_EQ(removal.reason(),
           (tree / "a" / "mnt").string() + " is a mount point (another file system), left as it is",
           "the reason names the mount");
  CHECK_EQ(platform::read_file(tree / "a" / "mnt" / "keep.txt"), std::optional<std::string>("kept"),
           "the mounted directory's file survives");
  CHECK_MSG(!fs::exists(tree / "b"), "what is not on the mount's way is removed");
  CHECK_MSG(fs::exists(tree / "a" / "mnt"), "the mount point stays");
}

#endif

UNIT_TEST(temp_dir_removal_leaves_a_mount_inside_and_everything_outside) {
#ifdef _WIN32
  runner::skip("POSIX mounts only: Windows' reparse points are never entered (the link case)");
#else
  if (platform::kSameFileSystemMounts == platform::SameFileSystemMounts::not_told_apart)
    runner::skip(
        "this build tells mounts apart by device number only (the POSIX fallback), which a bind "
        "mount of the same file system shares");
  check_removal_leaves_the_mount(MountKind::bind);
#endif
}

UNIT_TEST(temp_dir_removal_leaves_a_file_system_mounted_inside) {
#ifdef _WIN32
  runner::skip("POSIX mounts only: Windows' reparse points are never entered (the link case)");
#else
  // Needs no skip for builds that compare device numbers, since a fresh tmpfs has a device number
  // of its own.
  check_removal_leaves_the_mount(MountKind::tmpfs);
#endif
}

UNIT_TEST(temp_dir_removes_read_only_files_and_nested_directories) {
  // A copy that outlives the TempDir, whose path() refers to a member that ends with it.
  fs::path path;
  {
    const platform::TempDir dir("vc-test-");
    path = dir.path();
    CHECK_MSG(fs::is_directory(path), "the directory exists");
    fs::create_directories(dir / "a" / "b");
    platform::write_file(dir / "a" / "b" / "locked.txt", "content");
    make_read_only(dir / "a" / "b" / "locked.txt");
  }
  CHECK_MSG(!fs::exists(path), "removed with its read-only file");
}

UNIT_TEST(temp_dir_removal_removes_links_and_never_what_they_name) {
  const auto outside = testkit::scratch_dir();
  platform::write_file(outside / "keep.txt", "kept");
  const auto tree = testkit::scratch_dir();
  fs::create_directories(tree / "deep" / "er");
  // One link names a directory from deep in the tree, the other a file from its top. A removal
  // that followed dir_link would delete keep.txt in `outside`.
  for (const auto& [target, link] : {std::pair{outside.path(), tree / "deep" / "er" / "dir_link"},
                                     std::pair{outside / "keep.txt", tree / "file_link"}}) {
    if (const auto refusal = link_refusal(target, link))
      runner::skip("cannot make a symbolic link here: " + *refusal);
  }
#ifndef _WIN32
  // Opening a FIFO for reading normally blocks until a writer comes, so a removal that opened
  // every entry could hang here.
  CHECK_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0, "mkfifo");  // no FIFOs on Windows
#endif

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree.path());
  // The reason joins the mounts left and the first error, so an empty text rules out both.
  CHECK_EQ(removal.reason(), std::string(), "nothing left");
  CHECK_MSG(!fs::exists(fs::symlink_status(tree.path())), "the tree is gone");
  CHECK_EQ(platform::read_file(outside / "keep.txt"), std::optional<std::string>("kept"),
           "the linked file survives");
}

}  // namespace
