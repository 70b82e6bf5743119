#include "support/kiv_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "kiv_wrapper.h"
#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "platform/process_start.h"
#include "runner/case_context.h"
#include "runner/check.h"
#include "runner/time_limit_words.h"
#include "support/block_reference.h"
#include "support/run_account.h"
#include "support/text.h"
#include "testkit/shared_texts.h"

namespace support {
namespace {

// The wrapper the build names (KIV_WRAPPER at configure time).
constexpr std::string_view kBuiltInWrapper = VC_KIV_WRAPPER;

// What to do about a kiv that cannot be started, by where its path came from.
std::string remedy(KivSource source, std::string_view fix) {
  if (source == KivSource::beside_suite)
    return fmt::format("{}, or set KIV_BIN to the kiv to judge", fix);
  return fmt::format("{}, or unset KIV_BIN to judge the kiv beside the suite", fix);
}

// What keeps a program that may be run from starting, with the fix, or none.
std::optional<std::string> obstacle_problem(const std::filesystem::path& path, KivSource source) {
  const platform::ProgramObstacle obstacle = platform::program_obstacle(path);
  switch (obstacle.kind) {
    case platform::StartObstacle::none:
      break;
    case platform::StartObstacle::no_exec_mount:
      return fmt::format(
          "is on a file system mounted noexec, where nothing may be run: {}",
          remedy(source, "move it to another file system (or remount this one with exec)"));
    case platform::StartObstacle::foreign_machine:
      return fmt::format(
          "is an executable for another machine ({}; this system runs {}): {}",
          machine_name(obstacle.file_machine), machine_name(obstacle.own_machine),
          remedy(source, "build kiv for this machine, or set KIV_WRAPPER to an emulator for it"));
    case platform::StartObstacle::missing_interpreter:
      return fmt::format("names a missing interpreter on its #! line, {}: {}", obstacle.detail,
                         remedy(source, "install it or correct the #! line"));
    case platform::StartObstacle::interpreter_line_cr:
      return fmt::format(
          "has a #! line ending in CR (CR LF line ends), which names an interpreter that does not "
          "exist: {}",
          remedy(source, "convert the script to LF line ends (dos2unix)"));
  }
  return std::nullopt;
}

// Why a program run directly cannot be started, with the fix, or none when
// it can.
std::optional<std::string> direct_start_problem(const std::filesystem::path& path,
                                                KivSource source) {
  // A noexec mount also denies the run bit: say which it is.
  if (platform::program_obstacle(path).kind == platform::StartObstacle::no_exec_mount)
    return obstacle_problem(path, source);
  if (!platform::may_execute(path)) {
    return fmt::format("is not executable: {}",
                       remedy(source, fmt::format("chmod +x {}", platform::path_text(path))));
  }
  const auto head = platform::program_head(path);
  if (head && !platform::starts_as_program(*head)) {
    const auto format = program_format_words(platform::program_format());
    return fmt::format("is not a program the system can start ({}): {}", format.expected,
                       remedy(source, format.fix));
  }
  return obstacle_problem(path, source);
}

}  // namespace

std::string machine_name(platform::ElfMachine machine) {
  const std::string_view bits = machine.wide ? "64-bit" : "32-bit";
  switch (machine.machine) {
    case 3:
      return "x86 (32-bit)";
    case 40:
      return "ARM (32-bit)";
    case 62:
      return "x86-64";
    case 183:
      return "AArch64";
    case 243:
      return fmt::format("RISC-V ({})", bits);
  }
  return fmt::format("ELF machine {} ({})", machine.machine, bits);
}

ProgramFormatWords program_format_words(platform::ProgramFormat format) {
  switch (format) {
    case platform::ProgramFormat::elf_or_script:
      return {"no #! line, not an ELF executable", "a script needs a first line such as #!/bin/sh"};
    case platform::ProgramFormat::windows_executable:
      return {"not a Windows executable: no MZ header", "name a kiv.exe built for Windows"};
  }
  return {};
}

namespace {

// Why the wrapper's program, `found` on PATH as exec looks it up, cannot be
// started, with the fix, or none when it can.
std::optional<std::string> wrapper_problem(const std::string& word,
                                           const std::optional<std::filesystem::path>& found) {
  constexpr std::string_view kFix = "or set KIV_WRAPPER to the command that runs this kiv";
  if (!found) {
    return fmt::format("cannot be started: the wrapper {} is not found on {}: install it, {}", word,
                       platform::get_env("PATH") ? "PATH" : "the default path (PATH is unset)",
                       kFix);
  }
  std::error_code error;
  const auto status = std::filesystem::status(*found, error);
  std::string what;
  if (error)
    what = fmt::format("is missing ({})", error.message());
  else if (status.type() == std::filesystem::file_type::directory)
    what = "is a directory";
  else if (status.type() != std::filesystem::file_type::regular)
    what = "is not a regular file";
  else if (!platform::may_execute(*found))
    what = "is not executable";
  if (what.empty())
    return std::nullopt;
  return fmt::format("cannot be started: the wrapper {} {}: name the wrapper's program, {}", word,
                     what, kFix);
}

// What keeps a kiv from being run: the reason every case gives, and the
// problem with its fix that the line before the cases gives.
struct KivProblems {
  std::optional<std::string> not_built;
  std::optional<std::string> problem;
};

// Why `path` cannot be run at all: nothing there, or no regular file.
KivProblems missing_or_not_regular(const std::filesystem::path& path,
                                   const std::filesystem::file_status& status,
                                   const std::error_code& error, KivSource source) {
  const std::string shown = platform::path_text(path);
  if (error) {
    const std::string what = fmt::format(
        "{} ({})",
        error == std::errc::no_such_file_or_directory ? "is missing" : "cannot be examined",
        error.message());
    return {.not_built = fmt::format("no kiv executable at {} ({})", shown, error.message()),
            .problem =
                source == KivSource::beside_suite
                    ? fmt::format("{}: build it with `cmake --build build --target kiv`, "
                                  "or set KIV_BIN to the kiv to judge",
                                  what)
                    : fmt::format("{}: {}", what, remedy(source, "point KIV_BIN at a built kiv"))};
  }
  return {.not_built = fmt::format("{} is not a regular file", shown),
          .problem = fmt::format(
              "is not a regular file{}: {}",
              status.type() == std::filesystem::file_type::directory ? " (a directory)" : "",
              remedy(source, "name the kiv executable itself"))};
}

// The one check of a kiv: whether any case can run it, and whether it can
// be started.
KivProblems problems_of(const KivUnderTest& kiv) {
  std::error_code error;
  const auto status = std::filesystem::status(kiv.path, error);
  if (error || status.type() != std::filesystem::file_type::regular)
    return missing_or_not_regular(kiv.path, status, error, kiv.source);
  if (kiv.wrapper.empty())
    return {.not_built = std::nullopt, .problem = direct_start_problem(kiv.path, kiv.source)};
  // The wrapper starts the file: whether it can is the wrapper's business.
  return {.not_built = std::nullopt,
          .problem = wrapper_problem(kiv.wrapper.front(), kiv.wrapper_program)};
}

// The wrapper's program as exec finds it, or none without a wrapper.
std::optional<std::filesystem::path> wrapper_program_of(const std::vector<std::string>& wrapper) {
  if (wrapper.empty())
    return std::nullopt;
  return platform::find_program(wrapper.front());
}

// The words of `text`, split at white space.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  for (std::size_t start = text.find_first_not_of(kSpace); start != std::string_view::npos;) {
    const std::size_t end = text.find_first_of(kSpace, start);
    words.emplace_back(text.substr(start, end - start));
    start = text.find_first_not_of(kSpace, end);
  }
  return words;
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

// Whether `word` starts Wine, which makes a prefix in HOME unless WINEPREFIX
// names one.
bool is_wine(std::string_view word) {
  const std::string name = std::filesystem::path(word).filename().string();
  return name == "wine" || name == "wine64";
}

// Whether this system lets the suite find what leaves kiv's process group:
// where it adopts the orphans of its descendants, or holds them in a job.
bool escapees_followable() {
  return platform::start_state().orphans != platform::OrphanAdoption::not_available;
}

// Processes kiv started that left its process group and outlived it: they
// were stopped, and the note says how many and how; or, where they cannot be
// followed, that any there were are not stopped.
void note_escapees(const platform::Escapees& escapees, const platform::ChildLimits& limits,
                   std::string_view context) {
  if (escapees.watch == platform::EscapeWatch::not_possible) {
    // Where the system never lets them be followed, the run said so once
    // (run_wide_kiv_notes); a note per case would only repeat it.
    if (!escapees_followable())
      return;
    runner::case_stderr() << fmt::format(
        "note: {}: processes started by kiv that leave its process group cannot be followed on "
        "this system; any such process was not stopped\n",
        context);
    return;
  }
  if (escapees.stopped == 0)
    return;
  const bool one = escapees.stopped == 1;
  // Said as sent: SIGKILL only when one was, "later" only after the grace.
  std::string signals = "SIGTERM";
  if (escapees.last_signal == platform::EscapeSignal::kill)
    signals += fmt::format(", then SIGKILL {} later", seconds(limits.kill_grace));
  else if (escapees.last_signal == platform::EscapeSignal::kill_at_once)
    signals += ", and SIGKILL at once to one that appeared meanwhile";
  // A note for the user like the held-output note: shown for a passing case too.
  runner::case_note(fmt::format(
      "note: {}: {} process{} started by kiv left its process group and outlived kiv; {} "
      "stopped: {}\n",
      context, escapees.stopped, one ? "" : "es", one ? "it was" : "they were", signals));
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
  const std::size_t threads = runner::worker_threads();
  return fmt::format(
      "{}: {}: this user's process limit{} is reached, and still was after retrying for 1 s; "
      "threads count against it, and this run has {} worker thread{}: run with --test-threads 1",
      context, error.what(), error.limit() ? fmt::format(" (RLIMIT_NPROC {})", *error.limit()) : "",
      threads, threads == 1 ? "" : "s");
}

// Whom stopping kiv reached, as sent: a kiv in its own group with nothing
// of its run outside it as this system's time limit stops it ("SIGTERM to
// its process group"); otherwise each that got the SIGTERM, and a group found empty.
std::string stop_targets(const platform::StopReach& reach) {
  if (reach == platform::StopReach{})
    return std::string(runner::time_limit_stop_words(platform::time_limit_stop()));
  std::vector<std::string> targets;
  if (reach.group_found)
    targets.emplace_back("its process group");
  if (reach.child_left_group) {
    targets.emplace_back(reach.group_found
                             ? "kiv itself, which had left the group"
                             : "kiv itself, which had left its process group (no process was "
                               "left in the group: ESRCH)");
  }
  if (reach.outside_group > 0) {
    targets.push_back(fmt::format("{} process{} of its run outside the group", reach.outside_group,
                                  reach.outside_group == 1 ? "" : "es"));
  }
  if (targets.empty())
    return "SIGTERM to its process group, where no process was left (ESRCH)";
  return "SIGTERM to " + fmt::format("{}", fmt::join(targets, " and to "));
}

// The name of a signal that suspends a process, with what makes a program
// get it from the terminal.
std::string suspension(int signal_number) {
  const std::string name = platform::signal_name(signal_number);
  if (name == "SIGTTIN")
    return name + " (it read the terminal)";
  if (name == "SIGTTOU")
    return name + " (it wrote to or set up the terminal)";
  return name;
}

// What the verdict alone does not tell: that the run had to be stopped, or
// that its output was cut short. These go with the case's notes.
void note_how_the_run_ended(const platform::ChildResult& result,
                            const platform::ChildLimits& limits, std::string_view context) {
  const auto signal = result.status.signal();
  const bool killed = signal && platform::signal_name(*signal) == "SIGKILL";
  const std::string then_killed =
      killed ? fmt::format(", then SIGKILL {} later", seconds(limits.kill_grace)) : "";
  if (result.stopped == platform::ChildStop::time_limit) {
    runner::case_note(fmt::format("note: {} ran past the --timeout of {} and was stopped: {}{}\n",
                                  context, seconds(*limits.time_limit), stop_targets(result.reach),
                                  then_killed));
  } else if (result.stopped == platform::ChildStop::suspended) {
    runner::case_note(fmt::format(
        "note: {} was stopped by {}; it was continued and ended as past a time limit: {}{}\n",
        context, suspension(result.suspended_by), stop_targets(result.reach), then_killed));
  }
  note_escapees(result.escapees, limits, context);
  if (result.output_held_open) {
    runner::case_note(fmt::format(
        "note: {}: a process started by kiv kept its output open after kiv exited; reading "
        "stopped {} later (--output-grace) and the process was killed\n",
        context, seconds(limits.output_grace)));
  }
}

// A stop signal from kiv's own run is kiv's fault, not the user's stop. A
// sender gone before it could be looked at was taken for kiv's, and the
// message says so.
std::string signal_to_suite_message(const platform::SignalFromChild& sent,
                                    std::string_view context) {
  const std::string signal = platform::signal_name(sent.signal_number);
  switch (sent.place) {
    case platform::SenderPlace::child:
      return fmt::format("{}: kiv (pid {}) sent {} to the suite", context, sent.sender, signal);
    case platform::SenderPlace::started_by_child:
      return fmt::format("{}: a process started by kiv (pid {}) sent {} to the suite", context,
                         sent.sender, signal);
    case platform::SenderPlace::presumed:
      break;
  }
  return fmt::format(
      "{}: a process gone before the suite could look at it (pid {}) sent {} to the suite while "
      "kiv ran; taken for one kiv started",
      context, sent.sender, signal);
}

}  // namespace

KivCommand::KivCommand(std::filesystem::path program, std::vector<std::string> wrapper)
    : program_(std::move(program)),
      wrapper_(std::move(wrapper)),
      wrapper_program_(wrapper_program_of(wrapper_)) {}

KivCommand& KivCommand::add_arg(std::string_view argument) {
  arguments_.emplace_back(argument);
  return *this;
}

KivCommand& KivCommand::set_env(std::string_view name, std::string_view value) {
  changes_.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

KivCommand& KivCommand::set_env(std::string_view name, const std::filesystem::path& path) {
  return set_env(name, std::string_view(platform::path_text(path)));
}

KivCommand& KivCommand::remove_env(std::string_view name) {
  changes_.insert_or_assign(std::string(name), std::nullopt);
  return *this;
}

KivCommand& KivCommand::set_stdin(std::string_view payload) {
  payload_ = std::string(payload);
  return *this;
}

std::vector<std::string> KivCommand::command_line() const {
  std::vector<std::string> words = wrapper_;
  words.push_back(platform::path_text(program_));
  words.insert(words.end(), arguments_.begin(), arguments_.end());
  return words;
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
  return directory / ("kiv" + std::string(platform::executable_suffix()));
}

std::vector<std::string> kiv_wrapper(const std::optional<std::string>& variable,
                                     std::string_view built_in) {
  // Set but empty counts as unset, as for KIV_BIN.
  return words_of(variable && !variable->empty() ? std::string_view(*variable) : built_in);
}

std::vector<std::string> kiv_wrapper() {
  return kiv_wrapper(platform::get_env(kKivWrapperVariable), kBuiltInWrapper);
}

KivUnderTest kiv_under_test(const std::optional<std::string>& kiv_bin,
                            const std::filesystem::path& suite_executable,
                            std::vector<std::string> wrapper) {
  KivUnderTest kiv;
  kiv.source = kiv_bin && !kiv_bin->empty() ? KivSource::kiv_bin_variable : KivSource::beside_suite;
  kiv.path = kiv_candidate(kiv_bin, suite_executable);
  kiv.wrapper = std::move(wrapper);
  kiv.wrapper_program = wrapper_program_of(kiv.wrapper);
  KivProblems problems = problems_of(kiv);
  kiv.not_built = std::move(problems.not_built);
  kiv.problem = std::move(problems.problem);
  return kiv;
}

KivUnderTest kiv_under_test_from_environment() {
  const auto kiv_bin = platform::get_env(kKivBinVariable);
  std::filesystem::path suite;
  try {
    suite = platform::running_executable();
  } catch (const std::system_error& error) {
    // Without KIV_BIN there is nowhere to look.
    if (kiv_bin.value_or("").empty()) {
      KivUnderTest unknown;
      unknown.wrapper = kiv_wrapper();
      unknown.wrapper_program = wrapper_program_of(unknown.wrapper);
      unknown.not_built =
          fmt::format("cannot locate the suite executable to look beside it ({})", error.what());
      unknown.problem = fmt::format(
          "the suite cannot locate itself to look beside it ({}); set KIV_BIN to the kiv to judge",
          error.what());
      return unknown;
    }
  }
  return kiv_under_test(kiv_bin, suite, kiv_wrapper());
}

const KivUnderTest& kiv_of_this_run() {
  // KIV_BIN, KIV_WRAPPER, PATH and the suite's own path do not change while
  // the suite runs: every case judges the kiv the line before the cases named.
  static const KivUnderTest kiv = kiv_under_test_from_environment();
  return kiv;
}

std::string describe_kiv_under_test(const KivUnderTest& kiv) {
  if (kiv.path.empty())
    return "unknown: " + kiv.problem.value_or("");
  std::string text;
  for (const auto& word : kiv.wrapper) text += word + " ";
  text +=
      fmt::format("{} ({})", platform::path_text(kiv.path),
                  kiv.source == KivSource::kiv_bin_variable ? "from KIV_BIN" : "beside the suite");
  if (kiv.problem)
    text += " \u2014 " + *kiv.problem;
  // Paths and the wrapper come from outside: the line shows them escaped
  // and bounded (twice a value: the path may come back in the remedy).
  return display_text(text, 2 * kShownValueLimit);
}

std::vector<std::string> run_wide_kiv_notes(const KivUnderTest& kiv) {
  std::vector<std::string> notes;
  if (!escapees_followable()) {
    notes.emplace_back(
        "note: processes started by kiv that leave its process group cannot be followed on this "
        "system; any such process is not stopped");
  }
  if (!kiv.wrapper.empty() && is_wine(kiv.wrapper.front()) &&
      platform::get_env("WINEPREFIX").value_or("").empty()) {
    notes.emplace_back(
        "warning: each kiv run creates a Wine prefix in its test home: set WINEPREFIX to a "
        "prefix made once (and WINEDEBUG=-all, with a wineserver -p running) to reuse it");
  }
  return notes;
}

namespace {

bool names_case(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The working directory in its display form, or none when it cannot be known.
std::optional<std::string> working_directory() {
  std::error_code error;
  const auto directory = std::filesystem::current_path(error);
  if (error)
    return std::nullopt;
  return platform::path_text(directory);
}

}  // namespace

runner::RerunSetting rerun_setting(const std::vector<std::string>& names,
                                   std::string_view reference_case) {
  runner::RerunSetting setting;
  for (const char* variable : {kKivBinVariable, kKivWrapperVariable}) {
    const auto value = platform::get_env(variable);
    if (value && !value->empty())
      setting.environment.emplace_back(variable, *value);
  }
  if (names_case(names, reference_case)) {
    setting.directory = working_directory().value_or("");
    for (auto& variable : reference_rerun_environment())
      setting.environment.push_back(std::move(variable));
  }
  return setting;
}

KivCommand kiv_command(const KivUnderTest& kiv) {
  if (kiv.not_built)
    runner::fail(fmt::format("kiv binary must be built: {}", *kiv.not_built));
  return KivCommand(kiv);
}

KivCommand hook_idle_command(const std::filesystem::path& home, std::string_view version,
                             const KivUnderTest& kiv) {
  KivCommand command = kiv_command(kiv);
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

// What starts `command`: its program run directly, or the wrapper's program
// (found on PATH) with the rest of the command line as its arguments.
platform::ChildSpec launch_of(const KivCommand& command, std::string_view context) {
  std::vector<std::string> words = command.command_line();
  std::string program = words.front();
  if (!command.wrapper().empty()) {
    // Looked up when the kiv under test was resolved, not again for every run.
    const auto& found = command.wrapper_program();
    if (!found)
      runner::fail(fmt::format("{}: wrapper {} is not found on PATH", context, program));
    program = platform::path_text(*found);
  }
  words.erase(words.begin());
  return {.program = std::move(program),
          .arguments = std::move(words),
          .environment = command.environment_from(platform::current_environment()),
          .input = command.payload(),
          .limits = runner::child_limits()};
}

CapturedOutput run_captured(const KivCommand& command, std::string_view context) {
  const platform::ChildSpec launch = launch_of(command, context);
  platform::ChildResult result;
  try {
    result = platform::run_child(launch);
  } catch (const platform::ProcessLimitReached& error) {
    runner::fail(process_limit_message(error, context));
  } catch (const std::system_error& error) {
    runner::fail(fmt::format("{}: {}", context, error.what()));
  }
  note_how_the_run_ended(result, launch.limits, context);
  if (runner::diagnosing()) {
    runner::case_diagnose(account_of_run(command, context, result, home_of(command).value_or("")));
  }
  if (const auto& sent = result.signal_to_parent)
    runner::fail(signal_to_suite_message(*sent, context));
  return {
      .status = result.status, .stdout = std::move(result.out), .stderr = std::move(result.err)};
}

}  // namespace support
