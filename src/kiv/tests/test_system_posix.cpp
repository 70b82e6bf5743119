// The Linux side of the test helpers whose making differs by platform, and
// the tools that make faults on a kiv run (strace, setpriv, a loop mount).

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv_tests/kiv_program.h"
#include "kiv_tests/test_system.h"
#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/file_io.h"
#include "platform/system_error.h"
#include "runner/check.h"
#include "testkit/environment_lock.h"
#include "testkit/removal_words.h"
#include "testkit/scoped_variable.h"
#include "testkit/scratch_dir.h"

namespace kiv::testing {
namespace {

constexpr const char* kUnprivilegedUser = "nobody";

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// Cases on other worker threads ask for the same user: getpwnam's static
// result would be overwritten under a reader, so the reentrant form fills a
// buffer of this call's own, grown while it is too small.
std::optional<UserIds> look_up_user(const char* name) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0)
      throw platform::system_error(std::string("getpwnam_r ") + name, error);
    if (found == nullptr)
      return std::nullopt;
    return UserIds{entry.pw_uid, entry.pw_gid};
  }
}

// The unprivileged user's ids, looked up once for the whole run.
const std::optional<UserIds>& unprivileged_user() {
  static const std::optional<UserIds> ids = look_up_user(kUnprivilegedUser);
  return ids;
}

// Whether a missing tool fails the case: under CI the setup script installs it.
enum class WhenMissing { fail_under_ci, skip };

[[noreturn]] void skip_fault(std::string_view reason, WhenMissing when_missing) {
  if (when_missing == WhenMissing::fail_under_ci && std::getenv("CI") != nullptr)
    runner::fail("cannot make this fault under CI: " + std::string(reason));
  runner::skip("fault not made: " + std::string(reason));
}

// A new scratch directory in `base`, or in the temporary directory when none.
platform::TempDir scratch_in(const std::optional<std::filesystem::path>& base) {
  if (!base)
    return testkit::scratch_dir("kiv-test-");
  const auto lock = testkit::environment_lock.acquire();
  const testkit::ScopedVariable temp_dir("TMPDIR", base->string());
  return testkit::temp_dir("kiv-test-");
}

// Why the unprivileged user cannot run kiv from where it was built with a
// home in `base` (none: the temporary directory), as the run said it; none
// when it can. A private directory above either stops it.
std::optional<std::string> unprivileged_cannot_run_kiv(
    const std::vector<std::string>& wrapper, const std::optional<std::filesystem::path>& base) {
  const auto home = scratch_in(base);
  give_to_unprivileged(home.path());
  const auto run = run_kiv({.arguments = {"version-remind", "1.0.0"},
                            .home = home.path(),
                            .input = "",
                            .wrapper = wrapper});
  if (run.status.success())
    return std::nullopt;
  std::string said = run.err;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  return said.empty() ? run.status.describe() : said;
}

// setpriv's words that run a program as the unprivileged user; none where
// setpriv or the user is missing.
std::optional<std::vector<std::string>> unprivileged_words() {
  const auto setpriv = platform::find_program("setpriv");
  if (!setpriv || !unprivileged_user())
    return std::nullopt;
  return std::vector<std::string>{setpriv->string(), "--reuid=nobody", "--regid=nogroup",
                                  "--clear-groups", "--"};
}

// Where the unprivileged user's homes are made: in the temporary directory,
// or, where that is private to its owner (as `mktemp -d` makes one), in the
// build directory kiv is in, which that user must reach anyway to run it.
struct UnprivilegedHomes {
  bool usable = false;
  std::optional<std::filesystem::path> base;  ///< none: the temporary directory
  std::string why_not;                        ///< why each place failed, when none serves
};

// Asked once: the answer holds for the whole run.
const UnprivilegedHomes& unprivileged_homes(const std::vector<std::string>& wrapper) {
  static const UnprivilegedHomes homes = [&] {
    UnprivilegedHomes found;
    const std::optional<std::filesystem::path> places[] = {
        std::nullopt, std::filesystem::path(KIV_TEST_BIN).parent_path().parent_path()};
    for (const auto& place : places) {
      const auto reason = unprivileged_cannot_run_kiv(wrapper, place);
      if (!reason) {
        found.usable = true;
        found.base = place;
        return found;
      }
      found.why_not += (found.why_not.empty() ? "" : "; ") +
                       (place ? "in " + place->string() : std::string("in TMPDIR")) + ": " +
                       *reason;
    }
    return found;
  }();
  return homes;
}

}  // namespace

std::filesystem::path require_strace() {
  auto strace = platform::find_program("strace");
  if (!strace)
    skip_fault("strace is not installed (scripts/setup.sh installs it)",
               WhenMissing::fail_under_ci);
  return *strace;
}

std::vector<std::string> unprivileged_wrapper() {
  if (::geteuid() != 0)
    return std::vector<std::string>{};
  auto wrapper = unprivileged_words();
  if (!wrapper)
    skip_fault("running as root without setpriv or the user 'nobody'", WhenMissing::skip);
  const auto& homes = unprivileged_homes(*wrapper);
  if (!homes.usable)
    skip_fault("the user 'nobody' cannot run " KIV_TEST_BIN
               " with a home in TMPDIR or in the "
               "build directory: " +
                   homes.why_not,
               WhenMissing::skip);
  return std::move(*wrapper);
}

platform::TempDir unprivileged_scratch_dir() {
  if (::geteuid() != 0)
    return testkit::scratch_dir("kiv-test-");
  const auto wrapper = unprivileged_words();
  if (!wrapper)
    return testkit::scratch_dir("kiv-test-");
  const auto& homes = unprivileged_homes(*wrapper);
  return scratch_in(homes.usable ? homes.base : std::nullopt);
}

void give_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() != 0)
    return;
  const auto& user = unprivileged_user();
  if (!user)
    throw platform::system_error("getpwnam_r nobody", ENOENT);
  const auto give = [&](const std::filesystem::path& item) {
    if (::lchown(item.c_str(), user->uid, user->gid) != 0)
      throw platform::system_error("chown " + item.string());
  };
  give(path);
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
      give(entry.path());
  }
}

namespace {

// The path of a system tool, which may sit outside a user's PATH.
std::optional<std::filesystem::path> find_system_tool(std::string_view tool) {
  if (auto found = platform::find_program(tool))
    return found;
  for (const auto* directory : {"/usr/sbin", "/sbin"}) {
    const auto candidate = std::filesystem::path(directory) / tool;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// Runs `command` to its end within 20 s; the failure's reason, or none.
std::optional<std::string> run_tool(const std::vector<std::string>& command) {
  platform::ChildSpec launch;
  launch.program = command.front();
  launch.arguments.assign(command.begin() + 1, command.end());
  launch.environment = platform::current_environment();
  launch.limits.time_limit = std::chrono::seconds(20);
  const auto result = platform::run_child(launch);
  if (result.status.success())
    return std::nullopt;
  return command.front() + ": " + result.status.describe() + ": " + result.err;
}

}  // namespace

CoarseTimestampMount::CoarseTimestampMount() : scratch_(testkit::scratch_dir("kiv-ext4-")) {
  if (::geteuid() != 0)
    skip_fault("mounting a file system needs root", WhenMissing::skip);
  const auto mkfs = find_system_tool("mkfs.ext4");
  const auto mount = find_system_tool("mount");
  if (!mkfs || !mount)
    skip_fault("mkfs.ext4 or mount is not installed (e2fsprogs, mount)", WhenMissing::skip);
  const auto image = scratch_.path() / "ext4.img";
  platform::write_file(image, "");
  std::filesystem::resize_file(image, 32 * 1024 * 1024);
  // 128-byte inodes have no room for the sub-second part of a time.
  if (const auto failure = run_tool({mkfs->string(), "-q", "-F", "-I", "128", image.string()}))
    skip_fault("cannot make the file system: " + *failure, WhenMissing::skip);
  const auto mount_point = scratch_.path() / "mnt";
  std::filesystem::create_directory(mount_point);
  if (const auto failure =
          run_tool({mount->string(), "-o", "loop", image.string(), mount_point.string()}))
    skip_fault("cannot loop-mount a file system here: " + *failure, WhenMissing::skip);
  mount_point_ = mount_point;
}

CoarseTimestampMount::~CoarseTimestampMount() {
  try {
    const auto umount = find_system_tool("umount");
    const auto failure = umount ? run_tool({umount->string(), mount_point_.string()})
                                : std::optional<std::string>("umount is not installed");
    if (failure)
      std::fprintf(stderr, "cannot unmount %s: %s\n", mount_point_.c_str(), failure->c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cannot unmount %s: %s\n", mount_point_.c_str(), error.what());
  }
}

Pipe make_pipe() {
  int ends[2];
  CHECK_MSG(::pipe2(ends, O_CLOEXEC) == 0, "pipe2 failed");
  return Pipe{.read_end = platform::UniqueFd(ends[0]), .write_end = platform::UniqueFd(ends[1])};
}

void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0644) != 0)
    throw platform::system_error("mkfifo " + path.string());
}

void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_symlink(target, link);
}

void make_directory_symlink(const std::filesystem::path& target,
                            const std::filesystem::path& link) {
  std::filesystem::create_directory_symlink(target, link);
}

std::int64_t dead_process_id() {
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  CHECK_MSG(child > 0, "fork failed");
  int status = 0;
  CHECK_MSG(::waitpid(child, &status, 0) == child, "waitpid failed");
  return child;
}

platform::UniqueFd open_endless_input() {
  platform::UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  CHECK_MSG(static_cast<bool>(zero), "open /dev/zero failed");
  return zero;
}

std::vector<std::string> full_stdout_wrapper() {
  return {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
}

std::vector<std::string> stderr_reader_gone_wrapper() {
  return {KIV_TEST_STDERR_READER_GONE_BIN};
}

std::size_t long_argument_size() {
  return 100000;
}

void require_posix_permissions() {}

void give_to_root(const std::filesystem::path& path) {
  if (::geteuid() == 0 && ::chown(path.c_str(), 0, 0) != 0)
    throw platform::system_error("chown " + path.string());
}

}  // namespace kiv::testing
