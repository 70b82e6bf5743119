#include "platform/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/executable.h"
#include "platform/file_io.h"
#include "platform/mount_identity.h"
#include "platform/subprocess.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#ifdef _WIN32
#include "platform/unique_handle_windows.h"
#include "platform/wide_text_windows.h"
#endif
#include "runner/case_context.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/removal_words.h"
#include "testkit/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

// Makes a symbolic link to `target`, as a user without the privilege may
// where developer mode allows it; why not where this system refuses, or
// where it reports a link it did not make (Wine's CreateSymbolicLinkW).
std::optional<std::string> link_refusal(const fs::path& target, const fs::path& link) {
  const DWORD kind = fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0)
    return "CreateSymbolicLinkW: error " + std::to_string(::GetLastError());
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return "CreateSymbolicLinkW reported a link but made none (Wine's makes none)";
  return std::nullopt;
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
  const TestMount mount(kind, outside.path(), tree / "a" / "mnt");
  if (mount.failure())
    runner::skip("cannot mount here: " + *mount.failure());
  platform::write_file(tree / "a" / "mnt" / "keep.txt", "kept");

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree.path());
  CHECK_EQ(removal.error, std::optional<std::string>(), "no failure besides the mount");
  CHECK_EQ(removal.mounts_left.size(), std::size_t{1}, "one mount left");
  CHECK_EQ(removal.mounts_left.front().string(), (tree / "a" / "mnt").string(), "the mount");
  CHECK_EQ(testkit::left_behind_reason(removal),
           (tree / "a" / "mnt").string() + " is a mount point (another file system), left as it is",
           "the reason names the mount");
  CHECK_EQ(platform::read_file(tree / "a" / "mnt" / "keep.txt"), std::optional<std::string>("kept"),
           "the mounted directory's file survives");
  CHECK_MSG(!fs::exists(tree / "b"), "what is not on the mount's way is removed");
  CHECK_MSG(fs::exists(tree / "a" / "mnt"), "the mount point stays");
}

// Makes `depth` directories "d", each inside the one before, in the new
// directory `top`: one descriptor at a time, as a loop of mkdir and cd.
void make_deep_tree(const fs::path& top, std::size_t depth) {
  fs::create_directory(top);
  platform::UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t level = 0; dir && level < depth; ++level) {
    if (::mkdirat(dir.get(), "d", 0700) != 0)
      throw platform::system_error("mkdirat d");
    dir = platform::UniqueFd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!dir)
    throw platform::system_error("open a level of " + top.string());
}

void set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0)
    throw platform::system_error("chmod " + path.string());
}

// A user id no account has, for files a test gives away and a child it runs
// as an unprivileged user.
uid_t unprivileged_id() {
  return static_cast<uid_t>(1'600'000'000 + ::getpid());
}

// The command that runs `program` as unprivileged_id() when this process is
// root (root may read and change anything), else as it is; skips with the
// reason when that user cannot reach `workspace` or is not to be had.
std::vector<std::string> as_unprivileged(const fs::path& workspace) {
  if (::geteuid() != 0)
    return {};
  const auto setpriv = platform::find_program("setpriv");
  if (!setpriv)
    runner::skip("running as root, and setpriv is not there to drop to an ordinary user");
  const std::string id = std::to_string(unprivileged_id());
  std::vector<std::string> prefix{setpriv->string(), "--reuid=" + id, "--regid=" + id,
                                  "--clear-groups", "--"};
  std::vector<std::string> probe = prefix;
  probe.insert(probe.end(), {"/bin/sh", "-c", "cd \"$0\" && test -x \"$1\"", workspace.string(),
                             CHILD_TOOL_BIN});
  const std::string program = probe.front();
  probe.erase(probe.begin());
  if (!platform::run_child(
           {.program = program, .arguments = probe, .environment = {}, .input = std::nullopt})
           .status.success())
    runner::skip(fmt::format(
        "an ordinary user (uid {}) cannot reach {} or run the child tool: a directory above them "
        "is closed to other users (mktemp -d makes mode 0700)",
        id, workspace.string()));
  return prefix;
}

// The child tool's removal of `tree` under a limit of `descriptors` open
// files, through `prefix` (see as_unprivileged); what it prints.
platform::ChildResult remove_in_child(const fs::path& tree, int descriptors,
                                      const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> command = prefix;
  command.insert(command.end(),
                 {CHILD_TOOL_BIN, "remove-tree", tree.string(), std::to_string(descriptors)});
  const std::string program = command.front();
  command.erase(command.begin());
  return platform::run_child(
      {.program = program, .arguments = command, .environment = {}, .input = std::nullopt});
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
  fs::path path;
  {
    const platform::TempDir dir = testkit::temp_dir("vc-test-");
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
  for (const auto& [target, link] : {std::pair{outside.path(), tree / "deep" / "er" / "dir_link"},
                                     std::pair{outside / "keep.txt", tree / "file_link"}}) {
    if (const auto refusal = link_refusal(target, link))
      runner::skip("cannot make a symbolic link here: " + *refusal);
  }
#ifndef _WIN32
  CHECK_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0, "mkfifo");  // no FIFOs on Windows
#endif

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree.path());
  CHECK_EQ(testkit::left_behind_reason(removal), std::string(), "nothing left");
  CHECK_MSG(!fs::exists(fs::symlink_status(tree.path())), "the tree is gone");
  CHECK_EQ(platform::read_file(outside / "keep.txt"), std::optional<std::string>("kept"),
           "the linked file survives");
}

UNIT_TEST(temp_dir_removal_of_a_tree_100000_deep_needs_no_stack_nor_descriptors_for_its_depth) {
#ifdef _WIN32
  runner::skip("a limit on open descriptors (RLIMIT_NOFILE) is POSIX's");
#else
  // Sixteen descriptors: the child's three streams leave thirteen, fewer
  // than a level each would need past the first few.
  const auto scratch = testkit::scratch_dir();
  make_deep_tree(scratch / "tree", 100'000);
  const auto result = remove_in_child(scratch / "tree", 16);
  CHECK_MSG(result.status.success(), "the removal ended with {}: {}", result.status.describe(),
            result.err);
  CHECK_EQ(result.out, std::string("\n"), "nothing left");
  CHECK_MSG(!fs::exists(fs::symlink_status(scratch / "tree")), "the tree is gone");
#endif
}

UNIT_TEST(temp_dir_removal_far_below_its_open_streams_leaves_only_the_way_to_a_mount) {
#ifdef _WIN32
  runner::skip("POSIX mounts only: Windows' reparse points are never entered (the link case)");
#else
  if (::geteuid() != 0)
    runner::skip("a mount needs root");
  // Forty levels, each with a file and (at level 20) a side branch; a file
  // system mounted at level 30. Reading a level again after those below it
  // were removed must pass over what stays, and remove all else.
  const auto scratch = testkit::scratch_dir();
  const fs::path tree = scratch / "tree";
  fs::path level = tree;
  fs::path mount_point;
  for (int depth = 0; depth < 40; ++depth) {
    fs::create_directories(level / "d");
    platform::write_file(level / "f", "x");
    if (depth == 20) {
      fs::create_directories(level / "e" / "deeper");
      platform::write_file(level / "e" / "deeper" / "f", "x");
    }
    if (depth == 30)
      mount_point = level / "d";
    level /= "d";
  }
  const TestMount mount(MountKind::tmpfs, "", mount_point);
  if (mount.failure())
    runner::skip("cannot mount here: " + *mount.failure());
  platform::write_file(mount_point / "keep.txt", "kept");

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree);
  CHECK_EQ(testkit::left_behind_reason(removal),
           mount_point.string() + " is a mount point (another file system), left as it is",
           "only the mount is left");
  CHECK_EQ(platform::read_file(mount_point / "keep.txt"), std::optional<std::string>("kept"),
           "the mounted file system's file survives");
  for (fs::path way = tree; way != mount_point; way /= "d") {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(way)) names.push_back(entry.path().filename());
    CHECK_EQ(names, std::vector<std::string>{"d"}, "{} holds only the way down", way.string());
  }
#endif
}

UNIT_TEST(temp_dir_removal_opens_directories_of_its_user_that_it_may_not_read_or_change) {
#ifdef _WIN32
  runner::skip("POSIX permission bits only: Windows' read-only files are the read-only case");
#else
  const auto scratch = testkit::scratch_dir();
  set_mode(scratch.path(), 0711);  // for the ordinary user below
  const fs::path tree = scratch / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  fs::create_directories(tree / "read-only");
  fs::create_directories(tree / "locked");
  fs::create_directories(tree / "unsearchable");
  platform::write_file(tree / "a" / "b" / "c" / "file", "x");
  platform::write_file(tree / "read-only" / "file", "x");
  platform::write_file(tree / "unsearchable" / "file", "x");
  const std::vector<std::string> prefix = as_unprivileged(scratch.path());
  if (!prefix.empty()) {
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (::lchown(entry.path().c_str(), unprivileged_id(), unprivileged_id()) != 0)
        throw platform::system_error("lchown " + entry.path().string());
    }
    // The tree's directory too: removing the tree is writing in it.
    for (const fs::path& path : {tree, scratch.path()}) {
      if (::lchown(path.c_str(), unprivileged_id(), unprivileged_id()) != 0)
        throw platform::system_error("lchown " + path.string());
    }
  }
  // Innermost first, while the way there is still open.
  set_mode(tree / "a" / "b" / "c", 0300);
  set_mode(tree / "a" / "b", 0);
  set_mode(tree / "a", 0500);
  set_mode(tree / "read-only", 0555);
  set_mode(tree / "locked", 0);
  set_mode(tree / "unsearchable", 0600);
  set_mode(tree, 0);

  const auto result = remove_in_child(tree, 64, prefix);
  CHECK_MSG(result.status.success(), "the removal ended with {}: {}", result.status.describe(),
            result.err);
  CHECK_EQ(result.out, std::string("\n"), "nothing left");
  CHECK_MSG(!fs::exists(fs::symlink_status(tree)), "the tree is gone");
#endif
}

#ifndef _WIN32

// What a test did to a temporary directory's path after it was made.
struct Replacement {
  std::string_view what;
  bool needs_root;
  /// Does it to `path`, with `outside` a directory of the test's own that
  /// must survive; returns a mount to undo when the test ends, if one was made.
  std::optional<TestMount> (*act)(const fs::path& path, const fs::path& outside);
  /// The reason expected, "{P}" standing for the path and "{O}" for `outside`.
  std::string_view reason;
  /// A bind mount of the same file system: where the build tells mounts
  /// apart by device only, it shows as another directory put in its place.
  bool same_file_system_mount;
  bool moved;  ///< the directory made there is found at PATH.old
};

std::string expanded(std::string_view text, const fs::path& path, const fs::path& outside) {
  std::string out(text);
  for (const auto& [from, to] : {std::pair{std::string("{P}"), path.string()},
                                 std::pair{std::string("{O}"), outside.string()}}) {
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at))
      out.replace(at, from.size(), to);
  }
  return out;
}

void rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw platform::system_error("rename " + from.string());
}

fs::path old_of(const fs::path& path) {
  return path.string() + ".old";
}

// Removes whatever the test left at `path` and at PATH.old, after any mount
// on them has been undone.
class Tidy {
 public:
  explicit Tidy(fs::path path) : path_(std::move(path)) {}
  Tidy(const Tidy&) = delete;
  Tidy& operator=(const Tidy&) = delete;
  ~Tidy() {
    for (const fs::path& left : {path_, old_of(path_)}) {
      std::error_code error;
      if (fs::is_directory(fs::symlink_status(left, error)))
        (void)platform::remove_tree_on_one_file_system(left);
      else
        fs::remove(left, error);
    }
  }

 private:
  fs::path path_;
};

const std::string_view kMountedOn =
    "{P} is now a mount point (something was mounted on it), left as it is with everything below "
    "it";
const std::string_view kAnotherDirectory =
    "{P} is now another directory than the one made there (put or mounted in its place), left as "
    "it is with everything below it";

const Replacement kReplacements[] = {
    {"a directory bind-mounted on it", true,
     [](const fs::path& path, const fs::path& outside) {
       return std::optional<TestMount>(std::in_place, MountKind::bind, outside, path);
     },
     kMountedOn, true, false},
    {"a file system mounted on it", true,
     [](const fs::path& path, const fs::path& outside) {
       return std::optional<TestMount>(std::in_place, MountKind::tmpfs, outside, path);
     },
     kMountedOn, false, false},
    {"moved, and a link to another directory put in its place", false,
     [](const fs::path& path, const fs::path& outside) {
       rename_path(path, old_of(path));
       fs::create_directory_symlink(outside, path);
       return std::optional<TestMount>();
     },
     "{P} is now a symbolic link to {O}, not the directory made there, left as it is; the "
     "directory made as {P} is now {P}.old, left as it is",
     false, true},
    {"moved, and another directory put in its place", false,
     [](const fs::path& path, const fs::path&) {
       rename_path(path, old_of(path));
       fs::create_directory(path);
       platform::write_file(path / "other.txt", "other");
       return std::optional<TestMount>();
     },
     "{P} is now another directory than the one made there (put or mounted in its place), left "
     "as it is with everything below it; the directory made as {P} is now {P}.old, left as it is",
     false, true},
    {"moved away", false,
     [](const fs::path& path, const fs::path&) {
       rename_path(path, old_of(path));
       return std::optional<TestMount>();
     },
     "the directory made as {P} is now {P}.old, left as it is", false, true},
    {"removed, and a file put in its place", false,
     [](const fs::path& path, const fs::path&) {
       fs::remove_all(path);
       platform::write_file(path, "a file");
       return std::optional<TestMount>();
     },
     "{P} is now a regular file, not the directory made there, left as it is", false, false},
};

#endif

UNIT_TEST(temp_dir_removal_never_enters_what_was_put_at_its_path) {
#ifdef _WIN32
  runner::skip("the directory made is not told apart from one put at its path on Windows");
#else
  std::vector<std::string_view> not_run;
  for (const Replacement& row : kReplacements) {
    if (row.needs_root && ::geteuid() != 0) {
      not_run.push_back(row.what);
      continue;
    }
    const auto outside = testkit::scratch_dir();
    platform::write_file(outside / "keep.txt", "kept");
    platform::TempDir dir = testkit::temp_dir("vc-test-");
    const fs::path path = dir.path();
    platform::write_file(dir / "made.txt", "made");
    const Tidy tidy(path);
    const std::optional<TestMount> mount = row.act(path, outside.path());
    if (mount && mount->failure())
      runner::skip(fmt::format("[{}] cannot mount here: {}", row.what, *mount->failure()));

    const platform::TreeRemoval removal = dir.remove();
    const bool told_apart =
        platform::kSameFileSystemMounts == platform::SameFileSystemMounts::told_apart;
    const std::string_view reason =
        row.same_file_system_mount && !told_apart ? kAnotherDirectory : row.reason;
    CHECK_EQ(testkit::left_behind_reason(removal), expanded(reason, path, outside.path()),
             "[{}] reason", row.what);
    CHECK_MSG(!removal.nothing_left(), "[{}] something is left", row.what);
    CHECK_EQ(removal.moved_to.value_or("").string(), row.moved ? old_of(path).string() : "",
             "[{}] where the directory went", row.what);
    CHECK_EQ(platform::read_file(outside / "keep.txt"), std::optional<std::string>("kept"),
             "[{}] the other directory's file survives", row.what);
    if (row.moved) {
      CHECK_EQ(platform::read_file(old_of(path) / "made.txt"), std::optional<std::string>("made"),
               "[{}] the moved directory is left as it is", row.what);
    }
  }
  if (!not_run.empty())
    runner::skip(fmt::format("the other rows passed; not run without root (a mount needs it): {}",
                             fmt::join(not_run, "; ")));
#endif
}

namespace {

// What the last TempDir end with something left handed its notice.
struct NoticeAsked {
  int calls = 0;
  fs::path directory;
  bool something_left = false;
};
NoticeAsked notice_asked;

std::string recording_notice(const fs::path& directory, const platform::TreeRemoval& left) {
  ++notice_asked.calls;
  notice_asked.directory = directory;
  notice_asked.something_left = !left.nothing_left();
  return {};  // nothing for stderr
}

}  // namespace

UNIT_TEST(temp_dir_end_hands_its_owners_notice_what_is_left) {
  notice_asked = {};
  fs::path path;
  fs::path moved;
  {
    const platform::TempDir dir("vc-test-", recording_notice);
    path = dir.path();
    moved = path.string() + ".old";
    // The directory moved away and a file in its place: neither is removed.
    fs::rename(path, moved);
    platform::write_file(path, "not the directory made here");
  }
  std::error_code error;
  fs::remove(path, error);
  (void)platform::remove_tree_on_one_file_system(moved);
  CHECK_EQ(notice_asked.calls, 1, "the notice is asked once");
  CHECK_EQ(notice_asked.directory.string(), path.string(), "for the directory");
  CHECK_MSG(notice_asked.something_left, "with what is left");
  { const platform::TempDir gone("vc-test-", recording_notice); }
  CHECK_EQ(notice_asked.calls, 1, "not asked when nothing is left");
}

UNIT_TEST(temp_dir_remove_says_nothing_is_left_once_the_directory_is_gone) {
  platform::TempDir dir = testkit::temp_dir("vc-test-");
  const fs::path path = dir.path();
  fs::create_directories(dir / "a" / "b");
  platform::write_file(dir / "a" / "b" / "file", "x");
  const platform::TreeRemoval removal = dir.remove();
  CHECK_MSG(removal.nothing_left(), "nothing left: {}", testkit::left_behind_reason(removal));
  CHECK_EQ(testkit::left_behind_reason(removal), std::string(), "no reason");
  CHECK_MSG(!fs::exists(fs::symlink_status(path)), "the directory is gone");
  CHECK_MSG(dir.remove().nothing_left(), "a second call has nothing to do");
}

// ---------------------------------------------------------------------------
// Trees Windows makes hard to remove: deeper than MAX_PATH, read-only
// entries, entries held open, and links and junctions inside the tree or in
// its place.

// Windows' limit on a path's length unless the path is in the extended form.
constexpr std::size_t kMaxPath = 260;

#ifdef _WIN32

// `path` (an absolute drive path) in the extended form that Windows takes
// past MAX_PATH.
std::wstring long_form(const fs::path& path) {
  return LR"(\\?\)" + path.wstring();
}

// Makes `levels` nested directories of ten characters each below `root`, the
// last holding a read-only file. Returns the length of the file's path.
std::size_t make_deep_tree(const fs::path& root, int levels) {
  std::wstring path = long_form(root);
  for (int level = 0; level < levels; ++level) {
    path += L"\\level-" + std::to_wstring(1000 + level);
    CHECK_MSG(::CreateDirectoryW(path.c_str(), nullptr) != 0, "CreateDirectoryW level {}: {}",
              level, ::GetLastError());
  }
  path += L"\\locked.txt";
  const platform::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                  CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr));
  CHECK_MSG(static_cast<bool>(file), "CreateFileW locked.txt: {}", ::GetLastError());
  return path.size() - long_form({}).size();
}

// The path the system resolves `path` to, opened as itself where it is a
// link; none when it cannot be opened.
std::optional<std::wstring> resolved(const fs::path& path) {
  const platform::UniqueHandle handle(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  wchar_t buffer[4096];
  const DWORD length =
      handle ? ::GetFinalPathNameByHandleW(handle.get(), buffer, std::size(buffer), 0) : 0;
  if (length == 0 || length >= std::size(buffer))
    return std::nullopt;
  return std::wstring(buffer, length);
}

// Polls every 10 ms until `done` holds, at most a minute. Returns whether
// it held. For what a host program does, which cannot be waited on.
template <typename Condition>
bool wait_until(Condition done) {
  for (int attempt = 0; attempt < 6000; ++attempt) {
    if (done())
      return true;
    ::Sleep(10);
  }
  return false;
}

// Starts the host's /bin/NAME with `arguments` in `dir`, as Wine runs a
// host program (its drive Z: is the host's root); why not where there is
// none. Wine gives no handle to wait on: the caller waits for the effect.
std::optional<std::string> start_host_tool(std::wstring_view name,
                                           std::span<const std::wstring> arguments,
                                           const fs::path& dir) {
  const std::wstring program = LR"(Z:\bin\)" + std::wstring(name);
  if (::GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES)
    return "no host program " + platform::path_text(program) +
           ": Wine's links are the host's symbolic links, and this system is not Wine";
  std::wstring line(name);
  for (const std::wstring& argument : arguments) line += L" \"" + argument + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       dir.c_str(), &startup, &started) == 0)
    return platform::windows_error("CreateProcessW " + platform::path_text(program)).what();
  const platform::UniqueHandle process(started.hProcess);
  const platform::UniqueHandle thread(started.hThread);
  return std::nullopt;
}

// Whether anything is at `path` (a link that leads nowhere counts).
bool present(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Makes a link at `link` to `target` as Wine has them: a symbolic link of
// the host (relative, so it holds whatever drive the tree is on), which Wine
// follows even when asked not to. Why not where it cannot, or where the
// system opens the link as itself after all.
std::optional<std::string> make_host_link(const fs::path& target, const fs::path& link) {
  const std::wstring relative = fs::relative(target, link.parent_path()).generic_wstring();
  const std::wstring arguments[] = {L"-s", relative, link.filename().wstring()};
  if (const auto refusal = start_host_tool(L"ln", arguments, link.parent_path()))
    return refusal;
  if (!wait_until([&] { return present(link); }))
    return "the host's ln made no link within a minute";
  if (resolved(link) != resolved(target))
    return "the host's ln made a link that this system opens as itself";
  return std::nullopt;
}

// Removes a host link that a removal left, with the host's rm.
void remove_host_link(const fs::path& link) {
  const std::wstring arguments[] = {L"-f", link.filename().wstring()};
  CHECK_EQ(start_host_tool(L"rm", arguments, link.parent_path()), std::optional<std::string>(),
           "rm the host link");
  CHECK_MSG(wait_until([&] { return !present(link); }), "the host's rm left {}", link.string());
}

// Makes a junction (a mount point) at `link` to the directory `target`, as
// any user may; why not where this system refuses (Wine makes none).
std::optional<std::string> make_junction(const fs::path& target, const fs::path& link) {
  if (::CreateDirectoryW(link.c_str(), nullptr) == 0)
    return platform::windows_error("CreateDirectoryW " + link.string()).what();
  DWORD error = ERROR_SUCCESS;
  {
    const platform::UniqueHandle handle(
        ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    CHECK_MSG(static_cast<bool>(handle), "CreateFileW {}: {}", link.string(), ::GetLastError());
    // The mount point's reparse data: its header, then the target's NT name
    // and its printed name, each ended by a null.
    const std::wstring printed = fs::absolute(target).wstring();
    const std::wstring substitute = LR"(\??\)" + printed;
    const auto bytes = [](const std::wstring& text) {
      return static_cast<std::uint16_t>(text.size() * sizeof(wchar_t));
    };
    const std::uint16_t names = bytes(substitute) + 2 + bytes(printed) + 2;
    const std::uint16_t header[] = {
        0, bytes(substitute), static_cast<std::uint16_t>(bytes(substitute) + 2), bytes(printed)};
    std::vector<char> data(8 + sizeof header + names);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const std::uint16_t length = static_cast<std::uint16_t>(sizeof header + names);
    std::memcpy(data.data(), &tag, 4);
    std::memcpy(data.data() + 4, &length, 2);
    std::memcpy(data.data() + 8, header, sizeof header);
    std::memcpy(data.data() + 8 + sizeof header, substitute.c_str(), bytes(substitute) + 2);
    std::memcpy(data.data() + 8 + sizeof header + bytes(substitute) + 2, printed.c_str(),
                bytes(printed) + 2);
    DWORD returned = 0;
    if (::DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, data.data(),
                          static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr) == 0)
      error = ::GetLastError();
  }
  if (error == ERROR_SUCCESS)
    return std::nullopt;
  ::RemoveDirectoryW(link.c_str());
  return platform::windows_error("FSCTL_SET_REPARSE_POINT", error).what();
}

#else

std::size_t make_deep_tree(const fs::path& root, int levels) {
  fs::path path = root;
  for (int level = 0; level < levels; ++level) path /= "level-" + std::to_string(1000 + level);
  fs::create_directories(path);
  platform::write_file(path / "locked.txt", "content");
  make_read_only(path / "locked.txt");
  return (path / "locked.txt").string().size();
}

#endif

UNIT_TEST(temp_dir_removes_a_tree_deeper_than_max_path) {
  const auto scratch = testkit::scratch_dir();
  const fs::path tree = scratch / "tree";
  fs::create_directory(tree);
  const std::size_t length = make_deep_tree(tree, 60);
  CHECK_MSG(length > 2 * kMaxPath, "the file's path is {} characters", length);

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree);
  CHECK_EQ(testkit::left_behind_reason(removal), std::string(), "nothing left");
  CHECK_MSG(!fs::exists(tree), "the tree is gone");
}

UNIT_TEST(temp_dir_removal_clears_read_only_files_and_directories_as_rmdir_s_does) {
#ifndef _WIN32
  runner::skip("the read-only attribute is Windows'; POSIX has permission bits instead");
#else
  const auto scratch = testkit::scratch_dir();
  const fs::path tree = scratch / "tree";
  fs::create_directories(tree / "ro-dir" / "inner");
  platform::write_file(tree / "ro-dir" / "inner" / "ro-file", "x");
  platform::write_file(tree / "ro-file", "x");
  // Files first: a read-only directory may refuse changes inside it.
  for (const fs::path& path : {tree / "ro-dir" / "inner" / "ro-file", tree / "ro-file",
                               tree / "ro-dir" / "inner", tree / "ro-dir", tree})
    make_read_only(path);
  if ((::GetFileAttributesW(tree.c_str()) & FILE_ATTRIBUTE_READONLY) == 0)
    runner::skip("this system keeps no read-only attribute on a directory (Wine drops it)");

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree);
  CHECK_EQ(testkit::left_behind_reason(removal), std::string(), "nothing left");
  CHECK_MSG(!fs::exists(tree), "the tree is gone, read-only directories and all");
#endif
}

UNIT_TEST(temp_dir_removal_names_a_file_it_cannot_remove_and_removes_the_rest) {
#ifndef _WIN32
  runner::skip("a file held open never keeps its name from being removed on POSIX");
#else
  const auto scratch = testkit::scratch_dir();
  const fs::path tree = scratch / "tree";
  fs::create_directories(tree / "a");
  fs::create_directories(tree / "b");
  platform::write_file(tree / "a" / "held.txt", "x");
  platform::write_file(tree / "b" / "other.txt", "x");
  // Open without FILE_SHARE_DELETE: nobody may delete it meanwhile.
  platform::UniqueHandle held(::CreateFileW((tree / "a" / "held.txt").c_str(), GENERIC_READ,
                                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  CHECK_MSG(static_cast<bool>(held), "CreateFileW held.txt: {}", ::GetLastError());

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree);
  CHECK_MSG(testkit::left_behind_reason(removal).find((tree / "a" / "held.txt").string() + ": ") !=
                std::string::npos,
            "the held file is named: {}", testkit::left_behind_reason(removal));
  CHECK_MSG(fs::exists(tree / "a" / "held.txt"), "the held file is there");
  CHECK_MSG(!fs::exists(tree / "b"), "what could be removed is gone");
  held.reset();
  CHECK_EQ(testkit::left_behind_reason(platform::remove_tree_on_one_file_system(tree)),
           std::string(), "nothing left once the file is let go");
  CHECK_MSG(!fs::exists(tree), "the tree is gone");
#endif
}

#ifdef _WIN32

// What a row's link leads to, in a directory outside the tree.
enum class LinkTarget { directory, empty_directory, file };
// Where a row's link is.
enum class LinkPlace { inside_the_tree, in_place_of_the_tree };
// What the removal does with it: removes the link itself (a reparse point,
// which it opens as itself), or leaves it and names it (a link the system
// follows even when asked not to, as Wine does its links).
enum class LinkFate { removed_itself, left_and_named };

using LinkMaker = std::optional<std::string> (*)(const fs::path& target, const fs::path& link);

struct LinkRow {
  std::string_view situation;
  LinkMaker make;
  LinkTarget target;
  LinkPlace place;
  LinkFate fate;
};

// One row: lays out the tree and what lies outside it, makes the link and
// removes the tree. Returns what differs from the row's promise (empty:
// nothing), or none when the link cannot be made here, with `refusal` set.
std::optional<std::vector<std::string>> check_link_row(const LinkRow& row, std::string& refusal) {
  const auto scratch = testkit::scratch_dir();
  const fs::path outside = scratch / "outside";
  fs::create_directories(outside / "empty");
  platform::write_file(outside / "keep.txt", "kept");
  const fs::path target = row.target == LinkTarget::directory         ? outside
                          : row.target == LinkTarget::empty_directory ? outside / "empty"
                                                                      : outside / "keep.txt";
  const fs::path tree = scratch / "tree";
  fs::path link = tree;
  if (row.place == LinkPlace::inside_the_tree) {
    fs::create_directories(tree / "sub");
    platform::write_file(tree / "sub" / "file", "x");
    link = tree / "link";
  }
  if (const auto why = row.make(target, link)) {
    refusal = *why;
    return std::nullopt;
  }

  const platform::TreeRemoval removal = platform::remove_tree_on_one_file_system(tree);
  std::vector<std::string> problems;
  if (platform::read_file(outside / "keep.txt") != std::optional<std::string>("kept") ||
      !fs::is_directory(outside / "empty"))
    problems.push_back("something outside the tree was removed");
  const bool link_there = present(link);
  if (row.fate == LinkFate::removed_itself) {
    if (!testkit::left_behind_reason(removal).empty())
      problems.push_back("left: " + testkit::left_behind_reason(removal));
    if (present(tree))
      problems.push_back("the tree is still there");
  } else {
    if (!testkit::left_behind_reason(removal).starts_with(link.string() + " "))
      problems.push_back("the link is not named first: " + testkit::left_behind_reason(removal));
    if (!link_there)
      problems.push_back("the link is gone");
  }
  if (row.make == &make_host_link)
    remove_host_link(link);  // the scratch removal would leave it too
  return problems;
}

#endif

UNIT_TEST(temp_dir_removal_never_follows_a_link_or_junction_out_of_the_tree) {
#ifndef _WIN32
  runner::skip(
      "junctions, and links that the system follows when asked not to, are Windows' and Wine's; "
      "POSIX links: temp_dir_removal_removes_links_and_never_what_they_name");
#else
  using enum LinkTarget;
  using enum LinkPlace;
  using enum LinkFate;
  const std::vector<LinkRow> rows{
      {"a junction inside the tree", make_junction, directory, inside_the_tree, removed_itself},
      {"a junction to an empty directory inside the tree", make_junction, empty_directory,
       inside_the_tree, removed_itself},
      {"a junction in place of the tree", make_junction, directory, in_place_of_the_tree,
       left_and_named},
      {"a directory symbolic link inside the tree", link_refusal, directory, inside_the_tree,
       removed_itself},
      {"a file symbolic link inside the tree", link_refusal, file, inside_the_tree, removed_itself},
      {"a directory symbolic link in place of the tree", link_refusal, directory,
       in_place_of_the_tree, left_and_named},
      {"Wine's link to a directory inside the tree", make_host_link, directory, inside_the_tree,
       left_and_named},
      {"Wine's link to an empty directory inside the tree", make_host_link, empty_directory,
       inside_the_tree, left_and_named},
      {"Wine's link to a file inside the tree", make_host_link, file, inside_the_tree,
       left_and_named},
      {"Wine's link in place of the tree", make_host_link, directory, in_place_of_the_tree,
       left_and_named},
  };
  std::vector<std::string> problems;
  std::vector<std::string> skipped;
  for (const LinkRow& row : rows) {
    std::string refusal;
    const auto found = check_link_row(row, refusal);
    if (!found) {
      skipped.push_back(fmt::format("[{}] {}", row.situation, refusal));
      continue;
    }
    for (const std::string& problem : *found)
      problems.push_back(fmt::format("[{}] {}", row.situation, problem));
  }
  if (skipped.size() == rows.size())
    runner::skip(fmt::format("no link can be made here: {}", fmt::join(skipped, "; ")));
  if (!skipped.empty())
    runner::case_note(
        fmt::format("rows skipped, their links cannot be made here: {}", fmt::join(skipped, "; ")));
  CHECK_MSG(problems.empty(), "{} problems:\n{}", problems.size(), fmt::join(problems, "\n"));
#endif
}

}  // namespace
