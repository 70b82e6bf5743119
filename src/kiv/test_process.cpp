#include "kiv/test_process.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "kiv/test_home.h"
#include "platform/system_error.h"
#include "runner/check.h"

namespace kiv::testing {
namespace {

constexpr const char* kUnprivilegedUser = "nobody";

// The environment of this process without the variables kiv reads, which
// the run sets itself.
std::vector<std::string> child_environment(const std::filesystem::path& home) {
  std::vector<std::string> environment;
  for (auto& entry : platform::current_environment()) {
    if (entry.starts_with("QRX_") || entry.starts_with("KIV_") || entry.starts_with("ZEDODE_") ||
        entry.starts_with("HOME="))
      continue;
    environment.push_back(std::move(entry));
  }
  for (const auto& name : {"QRX_HOME=", "ZEDODE_PLUGIN_ROOT=", "HOME="})
    environment.push_back(name + home.string());
  environment.push_back("QRX_OVERRIDE_PKG_VERSION=1.10.10");
  return environment;
}

// Whether a missing tool fails the case: under CI the setup script installs it.
enum class WhenMissing { fail_under_ci, skip };

void say_skipped(std::string_view reason, WhenMissing when_missing) {
  if (when_missing == WhenMissing::fail_under_ci && std::getenv("CI") != nullptr)
    testrunner::fail("cannot make this fault under CI: " + std::string(reason));
  // Straight to this process's stderr, not the case's captured output, so
  // the skip shows although the case passes.
  std::cerr << "SKIPPED (fault not made): " << reason << '\n';
}

// Whether the unprivileged user can run kiv from where it was built and
// write a home in the temporary directory (a private build or temporary
// directory would stop it).
bool unprivileged_can_run_kiv(const std::vector<std::string>& wrapper) {
  const TempHome home;
  give_to_unprivileged(home.path());
  const auto run = run_kiv({{"version-remind", "1.0.0"}, home.path(), "", wrapper});
  return run.status.success();
}

}  // namespace

platform::ChildResult run_kiv(const KivRun& run) {
  platform::ChildSpec launch;
  launch.program = "/usr/bin/timeout";
  launch.arguments = {"--kill-after=2", "20"};
  launch.arguments.insert(launch.arguments.end(), run.wrapper.begin(), run.wrapper.end());
  launch.arguments.push_back(KIV_TEST_BIN);
  launch.arguments.insert(launch.arguments.end(), run.arguments.begin(), run.arguments.end());
  launch.environment = child_environment(run.home);
  launch.input = run.input;
  auto result = platform::run_child(launch);
  // timeout(1) exits 124 when it had to stop kiv, 137 when it killed it.
  CHECK_MSG(result.status.code() != 124 && result.status.code() != 137,
            "kiv {} did not end within 20 s; stderr: {}", run.arguments.front(), result.err);
  return result;
}

std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
  while (!directories.empty()) {
    const auto end = directories.find(':');
    const auto candidate = std::filesystem::path(directories.substr(0, end)) / program;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string_view::npos)
      break;
    directories.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> require_strace() {
  auto strace = find_on_path("strace");
  if (!strace)
    say_skipped("strace is not installed (scripts/setup.sh installs it)",
                WhenMissing::fail_under_ci);
  return strace;
}

std::optional<std::vector<std::string>> unprivileged_wrapper() {
  if (::geteuid() != 0)
    return std::vector<std::string>{};
  const auto setpriv = find_on_path("setpriv");
  if (!setpriv || ::getpwnam(kUnprivilegedUser) == nullptr) {
    say_skipped("running as root without setpriv or the user 'nobody'", WhenMissing::skip);
    return std::nullopt;
  }
  std::vector<std::string> wrapper = {setpriv->string(), "--reuid=nobody", "--regid=nogroup",
                                      "--clear-groups", "--"};
  // Asked once: the answer holds for the whole run.
  static const bool usable = unprivileged_can_run_kiv(wrapper);
  if (!usable) {
    say_skipped("the user 'nobody' cannot run " KIV_TEST_BIN " in a temporary home",
                WhenMissing::skip);
    return std::nullopt;
  }
  return wrapper;
}

void give_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() != 0)
    return;
  const passwd* user = ::getpwnam(kUnprivilegedUser);
  if (user == nullptr)
    throw platform::system_error("getpwnam nobody", ENOENT);
  const auto give = [&](const std::filesystem::path& item) {
    if (::lchown(item.c_str(), user->pw_uid, user->pw_gid) != 0)
      throw platform::system_error("chown " + item.string());
  };
  give(path);
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
      give(entry.path());
  }
}

std::vector<std::string> temporaries_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.starts_with('.') &&
        (name.find(".tmp-") != std::string::npos || name.find(".new-") != std::string::npos))
      names.push_back(name);
  }
  return names;
}

}  // namespace kiv::testing
