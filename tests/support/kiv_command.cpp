#include "support/kiv_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/system_error.h"
#include "runner/check.h"

namespace suite {
namespace {

std::filesystem::path running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    testrunner::fail(
        fmt::format("kiv binary must be built: cannot locate the suite executable "
                    "to look beside it (readlink /proc/self/exe: {})",
                    error.message()));
  }
  return path;
}

// Why `path` is not usable as kiv, or none when it is.
std::optional<std::string> unusable_reason(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    return fmt::format("no kiv executable at {} ({})", path.string(),
                       std::system_category().message(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return fmt::format("{} is not a regular file", path.string());
  }
  return std::nullopt;
}

}  // namespace

KivCommand& KivCommand::add_arg(std::string_view argument) {
  arguments_.emplace_back(argument);
  return *this;
}

KivCommand& KivCommand::set_env(std::string_view name, std::string_view value) {
  changes_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

KivCommand& KivCommand::set_env(std::string_view name, const std::filesystem::path& path) {
  return set_env(name, std::string_view(path.native()));
}

KivCommand& KivCommand::remove_env(std::string_view name) {
  changes_.insert_or_assign(std::string(name), std::nullopt);
  return *this;
}

KivCommand& KivCommand::set_stdin(std::string_view payload) {
  payload_ = std::string(payload);
  return *this;
}

std::vector<std::string> KivCommand::environment_from(const std::vector<std::string>& base) const {
  std::vector<std::string> environment;
  environment.reserve(base.size() + changes_.size());
  for (const auto& entry : base) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!changes_.contains(name))
      environment.push_back(entry);
  }
  for (const auto& [name, value] : changes_) {
    if (value)
      environment.push_back(name + "=" + *value);
  }
  return environment;
}

std::filesystem::path kiv_candidate(const std::optional<std::string>& kiv_bin,
                                    const std::filesystem::path& suite_executable) {
  if (kiv_bin)
    return *kiv_bin;
  auto directory = suite_executable.parent_path();
  if (directory.filename() == "deps")
    directory = directory.parent_path();
  return directory / "kiv";
}

KivCommand kiv_command() {
  const auto candidate = kiv_candidate(platform::get_env(kKivBinVariable), running_executable());
  if (const auto reason = unusable_reason(candidate)) {
    testrunner::fail(fmt::format("kiv binary must be built: {}", *reason));
  }
  return KivCommand(candidate);
}

KivCommand hook_idle_command(const std::filesystem::path& home, std::string_view version) {
  KivCommand command = kiv_command();
  command.add_arg("hook-idle")
      .set_env("QRX_HOME", home)
      .set_env("ZEDODE_PLUGIN_ROOT", home)
      .set_env("HOME", home)
      .set_env("USERPROFILE", home)
      .set_env("QRX_OVERRIDE_PKG_VERSION", version)
      .set_env("QRX_TRAMPOLINE_GUARD", "1")
      .remove_env("KIV_ECHO_COMMUNE")
      .remove_env("KIV_SESSION_ID")
      .remove_env("KIV_HANDOFF_CHILD")
      .remove_env("KIV_SKIP_RESUME");
  return command;
}

CapturedOutput run_captured(const KivCommand& command, std::string_view context) {
  platform::ChildSpec launch{command.program().string(), command.arguments(),
                             command.environment_from(platform::current_environment()),
                             command.payload()};
  try {
    auto result = platform::run_child(launch);
    return {result.status, std::move(result.out), std::move(result.err)};
  } catch (const std::system_error& error) {
    testrunner::fail(fmt::format("{}: {}", context, error.what()));
  }
}

}  // namespace suite
