#include "support/kiv_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>

#include "platform/environment.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "runner/check.h"
#include "runner/runner.h"
#include "support/run_account.h"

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

// What to do about a kiv that cannot be started, by where its path came from.
std::string remedy(KivSource source, std::string_view fix) {
  if (source == KivSource::beside_suite)
    return fmt::format("{}, or set KIV_BIN to the kiv to judge", fix);
  return fmt::format("{}, or unset KIV_BIN to judge the kiv beside the suite", fix);
}

// The first bytes of `path`, enough to tell a program the system can start;
// none when the file cannot be read.
std::optional<std::string> head_of(const std::filesystem::path& path) {
  const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file)
    return std::nullopt;
  char bytes[4];
  ssize_t got = -1;
  do {
    got = ::read(file.get(), bytes, sizeof bytes);
  } while (got < 0 && errno == EINTR);
  if (got < 0)
    return std::nullopt;
  return std::string(bytes, static_cast<std::size_t>(got));
}

// Why `path` cannot be started as kiv, with the fix, or none when it can.
std::optional<std::string> start_problem(const std::filesystem::path& path, KivSource source) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    const std::string what =
        fmt::format("{} ({})", error == ENOENT ? "is missing" : "cannot be examined",
                    std::system_category().message(error));
    return source == KivSource::beside_suite
               ? fmt::format(
                     "{}: build it with `cmake --build build --target kiv`, or set "
                     "KIV_BIN to the kiv to judge",
                     what)
               : fmt::format("{}: {}", what, remedy(source, "point KIV_BIN at a built kiv"));
  }
  if (!S_ISREG(info.st_mode)) {
    return fmt::format("is not a regular file{}: {}", S_ISDIR(info.st_mode) ? " (a directory)" : "",
                       remedy(source, "name the kiv executable itself"));
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return fmt::format("is not executable: {}",
                       remedy(source, fmt::format("chmod +x {}", path.string())));
  }
  const auto head = head_of(path);
  if (head && !head->starts_with("#!") &&
      !head->starts_with(""
                         "ELF")) {
    return fmt::format(
        "is not a program the system can start (no #! line, not an ELF executable): {}",
        remedy(source, "a script needs a first line such as #!/bin/sh"));
  }
  return std::nullopt;
}

// The test home `command` runs in: its QRX_HOME, set by the command or
// inherited from the case.
std::optional<std::string> home_of(const KivCommand& command) {
  const auto change = command.changes().find("QRX_HOME");
  if (change != command.changes().end())
    return change->second;
  return platform::get_env("QRX_HOME");
}

std::string seconds(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

// Processes kiv started that left its process group and outlived it: they
// were stopped, and the note says how many and how; or, where they cannot be
// followed, that any there were are not stopped.
void note_escapees(const platform::Escapees& escapees, const platform::ChildLimits& limits,
                   std::string_view context) {
  if (escapees.watch == platform::EscapeWatch::not_possible) {
    testrunner::case_stderr() << fmt::format(
        "note: {}: processes started by kiv that leave its process group cannot be followed on "
        "this system; any such process was not stopped\n",
        context);
    return;
  }
  if (escapees.stopped == 0)
    return;
  const bool one = escapees.stopped == 1;
  testrunner::case_stderr() << fmt::format(
      "note: {}: {} process{} started by kiv left its process group and outlived kiv; {} "
      "stopped: SIGTERM{}\n",
      context, escapees.stopped, one ? "" : "es", one ? "it was" : "they were",
      escapees.last_signal == platform::EscapeSignal::kill
          ? fmt::format(", then SIGKILL {} later", seconds(limits.kill_grace))
          : "");
}

// Why kiv could not be started when this user is at its process limit. The
// first case that meets the limit says what it is and what to do about it;
// the others point to it, so that the advice is given once.
std::string process_limit_message(const platform::ProcessLimitReached& error,
                                  std::string_view context) {
  if (error.notice() == platform::LimitNotice::repeated) {
    return fmt::format(
        "{}: {}: the process limit is still reached (see the first case that met it)", context,
        error.what());
  }
  const std::size_t threads = testrunner::worker_threads();
  return fmt::format(
      "{}: {}: this user's process limit{} is reached, and still was after retrying for 1 s; "
      "threads count against it, and this run has {} worker thread{}: run with --test-threads 1",
      context, error.what(), error.limit() ? fmt::format(" (RLIMIT_NPROC {})", *error.limit()) : "",
      threads, threads == 1 ? "" : "s");
}

// What the verdict alone does not tell: that the run had to be stopped, or
// that its output was cut short. These go with the case's notes.
void note_how_the_run_ended(const platform::ChildResult& result,
                            const platform::ChildLimits& limits, std::string_view context) {
  if (result.stopped == platform::ChildStop::time_limit) {
    const bool killed = result.status.signal() == SIGKILL;
    testrunner::case_note(fmt::format(
        "note: {} ran past the --timeout of {} and was stopped: SIGTERM to its process group{}\n",
        context, seconds(*limits.time_limit),
        killed ? fmt::format(", then SIGKILL {} later", seconds(limits.kill_grace)) : ""));
  }
  note_escapees(result.escapees, limits, context);
  if (result.output_held_open) {
    testrunner::case_note(fmt::format(
        "note: {}: a process started by kiv kept its output open after kiv exited; reading "
        "stopped {} later (--output-grace) and the process was killed\n",
        context, seconds(limits.output_grace)));
  }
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
  // Set but empty counts as unset: an empty path names nothing to try.
  if (kiv_bin && !kiv_bin->empty())
    return *kiv_bin;
  auto directory = suite_executable.parent_path();
  if (directory.filename() == "deps")
    directory = directory.parent_path();
  return directory / "kiv";
}

KivUnderTest kiv_under_test(const std::optional<std::string>& kiv_bin,
                            const std::filesystem::path& suite_executable) {
  KivUnderTest kiv;
  kiv.source = kiv_bin && !kiv_bin->empty() ? KivSource::kiv_bin_variable : KivSource::beside_suite;
  kiv.path = kiv_candidate(kiv_bin, suite_executable);
  kiv.problem = start_problem(kiv.path, kiv.source);
  return kiv;
}

std::string describe_kiv_under_test() {
  const auto kiv_bin = platform::get_env(kKivBinVariable);
  std::error_code error;
  const auto suite = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error && kiv_bin.value_or("").empty()) {
    return fmt::format(
        "unknown: the suite cannot locate itself to look beside it "
        "(readlink /proc/self/exe: {}); set KIV_BIN to the kiv to judge",
        error.message());
  }
  const KivUnderTest kiv = kiv_under_test(kiv_bin, suite);
  std::string text =
      fmt::format("{} ({})", kiv.path.string(),
                  kiv.source == KivSource::kiv_bin_variable ? "from KIV_BIN" : "beside the suite");
  if (kiv.problem)
    text += " \u2014 " + *kiv.problem;
  return text;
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
                             command.payload(), testrunner::child_limits()};
  platform::ChildResult result;
  try {
    result = platform::run_child(launch);
  } catch (const platform::ProcessLimitReached& error) {
    testrunner::fail(process_limit_message(error, context));
  } catch (const std::system_error& error) {
    testrunner::fail(fmt::format("{}: {}", context, error.what()));
  }
  note_how_the_run_ended(result, launch.limits, context);
  if (testrunner::diagnosing()) {
    testrunner::case_diagnosis() << account_of_run(command, context, result,
                                                   home_of(command).value_or(""));
  }
  return {result.status, std::move(result.out), std::move(result.err)};
}

}  // namespace suite
