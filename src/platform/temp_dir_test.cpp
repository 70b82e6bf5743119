#include "platform/temp_dir.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// A bind mount of one directory on another, undone when the owner ends.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& target) : target_(target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      failure_ = std::string("mount ") + target.string() + ": " + std::strerror(errno);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount() {
    if (!failure_)
      ::umount2(target_.c_str(), MNT_DETACH);
  }
  /// Why the mount could not be made, or none.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  fs::path target_;
  std::optional<std::string> failure_;
};

UNIT_TEST(temp_dir_removal_leaves_a_mount_inside_and_everything_outside) {
  if (::geteuid() != 0)
    testrunner::skip("a bind mount needs root");
  const auto outside = testkit::scratch_dir();
  platform::write_file(outside / "keep.txt", "kept");
  const auto tree = testkit::scratch_dir();
  fs::create_directories(tree / "a" / "mnt");
  fs::create_directories(tree / "b" / "c");
  platform::write_file(tree / "b" / "c" / "file", "x");
  const BindMount mount(outside.path(), tree / "a" / "mnt");
  if (mount.failure())
    testrunner::skip("cannot bind-mount here: " + *mount.failure());

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree.path());
  CHECK_EQ(removal.error, std::optional<std::string>(), "no failure besides the mount");
  CHECK_EQ(removal.mounts_left.size(), std::size_t{1}, "one mount left");
  CHECK_EQ(removal.mounts_left.front().string(), (tree / "a" / "mnt").string(), "the mount");
  CHECK_EQ(removal.reason(),
           (tree / "a" / "mnt").string() + " is a mount point (another file system), left as it is",
           "the reason names the mount");
  CHECK_EQ(platform::read_file(outside / "keep.txt"), std::optional<std::string>("kept"),
           "the mounted directory's file survives");
  CHECK_MSG(!fs::exists(tree / "b"), "what is not on the mount's way is removed");
  CHECK_MSG(fs::exists(tree / "a" / "mnt"), "the mount point stays");
}

UNIT_TEST(temp_dir_removal_removes_links_and_never_what_they_name) {
  const auto outside = testkit::scratch_dir();
  platform::write_file(outside / "keep.txt", "kept");
  const auto tree = testkit::scratch_dir();
  fs::create_directories(tree / "deep" / "er");
  fs::create_directory_symlink(outside.path(), tree / "deep" / "er" / "dir_link");
  fs::create_symlink(outside / "keep.txt", tree / "file_link");
  CHECK_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0, "mkfifo");

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree.path());
  CHECK_EQ(removal.reason(), std::string(), "nothing left");
  CHECK_MSG(!fs::exists(fs::symlink_status(tree.path())), "the tree is gone");
  CHECK_EQ(platform::read_file(outside / "keep.txt"), std::optional<std::string>("kept"),
           "the linked file survives");
}

}  // namespace
