#pragma once
// Preparing and running one invocation of the kiv executable under test.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/executable.h"
#include "runner/options.h"
#include "support/captured_output.h"

namespace support {

/// The variable that names the kiv executable to test; the build sets it.
inline constexpr const char* kKivBinVariable = "KIV_BIN";

/// The variable that names a command put in front of kiv for every run (for
/// a kiv of another platform: "wine"); words separated by white space.
inline constexpr const char* kKivWrapperVariable = "KIV_WRAPPER";

/// Where the path of the kiv under test came from.
enum class KivSource { kiv_bin_variable, beside_suite };

/// The kiv a run judges, found out once: its path, the wrapper it runs
/// through, where the path came from and what is wrong with it, if anything.
/// Each command of the run gets a copy (kiv_command()).
struct KivUnderTest {
  std::filesystem::path path;  ///< empty when the suite cannot locate itself to look beside it
  std::vector<std::string> wrapper;  ///< words put in front of kiv; empty: run directly
  /// The wrapper's program as found on PATH; none without a wrapper or when not found.
  std::optional<std::filesystem::path> wrapper_program;
  KivSource source = KivSource::beside_suite;
  /// Why no case can run it (nothing, or no regular file, at the path; no
  /// path at all): what follows "kiv binary must be built: ".
  std::optional<std::string> not_built;
  /// What keeps it from starting and what to do about it, said before the cases.
  std::optional<std::string> problem;
};

/// One prepared run of kiv: program, arguments, environment changes on top
/// of this process's environment (the last change for a name wins), and an
/// optional standard-input payload. Each recording call returns the command.
class KivCommand {
 public:
  /// A command for `program`, started through `wrapper` (words; empty: run
  /// directly; its program looked up on PATH now), with no arguments,
  /// changes or payload.
  explicit KivCommand(std::filesystem::path program, std::vector<std::string> wrapper = {});
  /// A command for `kiv`, started through its wrapper as found when it was
  /// resolved, with no arguments, changes or payload.
  explicit KivCommand(const KivUnderTest& kiv)
      : program_(kiv.path), wrapper_(kiv.wrapper), wrapper_program_(kiv.wrapper_program) {}

  /// Appends one argument.
  KivCommand& add_arg(std::string_view argument);
  /// Sets `name` to `value` in the child's environment.
  KivCommand& set_env(std::string_view name, std::string_view value);
  /// Sets `name` to `value` (a literal; picks the text form over the path form).
  KivCommand& set_env(std::string_view name, const char* value) {
    return set_env(name, std::string_view(value));
  }
  /// Sets `name` to `path`, in the operating system's form of the path.
  KivCommand& set_env(std::string_view name, const std::filesystem::path& path);
  /// Removes `name` from the child's environment.
  KivCommand& remove_env(std::string_view name);
  /// Records the bytes written to the child's standard input.
  KivCommand& set_stdin(std::string_view payload);

  const std::filesystem::path& program() const { return program_; }
  /// The words put in front of the program; empty when it runs directly.
  const std::vector<std::string>& wrapper() const { return wrapper_; }
  /// The wrapper's program as found on PATH; none when there is no wrapper
  /// or it was not found.
  const std::optional<std::filesystem::path>& wrapper_program() const { return wrapper_program_; }
  /// What runs: the wrapper's words, the program in the system's form, the
  /// arguments. Throws std::system_error for a path that is not valid text.
  std::vector<std::string> command_line() const;
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::optional<std::string>& payload() const { return payload_; }
  /// The environment changes by name: a value to set, or none for a removal.
  const std::map<std::string, std::optional<std::string>, std::less<>>& changes() const {
    return changes_;
  }
  /// `base` ("NAME=value" entries) with this command's changes applied.
  std::vector<std::string> environment_from(const std::vector<std::string>& base) const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> wrapper_;
  std::optional<std::filesystem::path> wrapper_program_;
  std::vector<std::string> arguments_;
  std::map<std::string, std::optional<std::string>, std::less<>> changes_;  // none = removal
  std::optional<std::string> payload_;
};

/// Where the lookup looks for kiv: `kiv_bin` (the build variable's value)
/// if given and not empty, else "kiv" with this system's executable suffix
/// beside `suite_executable`, one level up when the suite lives in a
/// directory named "deps".
std::filesystem::path kiv_candidate(const std::optional<std::string>& kiv_bin,
                                    const std::filesystem::path& suite_executable);

/// The words of the command put in front of kiv: `variable` (KIV_WRAPPER)
/// when set and not empty, else `built_in` (the build's KIV_WRAPPER), split
/// at white space. Empty: kiv runs directly. Never throws but for lack of
/// memory.
std::vector<std::string> kiv_wrapper(const std::optional<std::string>& variable,
                                     std::string_view built_in);

/// The wrapper this run puts in front of kiv (kiv_wrapper with KIV_WRAPPER
/// and the build's value).
std::vector<std::string> kiv_wrapper();

/// What a file of `format` begins with, and what to do about one that does
/// not: the words of "is not a program the system can start (EXPECTED): FIX".
struct ProgramFormatWords {
  std::string_view expected;  ///< "no #! line, not an ELF executable"
  std::string_view fix;       ///< "a script needs a first line such as #!/bin/sh"
};

/// The name of an ELF executable's machine: "x86-64", "AArch64", "RISC-V
/// (64-bit)", else "ELF machine N (32-bit)". Never throws but std::bad_alloc.
std::string machine_name(platform::ElfMachine machine);

/// The words for `format`. Never fails.
ProgramFormatWords program_format_words(platform::ProgramFormat format);

/// Finds the kiv a run judges: `kiv_bin` (KIV_BIN's value) if given and
/// not empty, else kiv beside `suite_executable`, run through `wrapper`
/// (its program looked up on PATH). Checks that it can be started: it must
/// exist and be a regular file (links followed); run directly, it must also
/// be executable and begin as a program the system starts (on Linux an ELF
/// header or a "#!" line); run through `wrapper`, the wrapper's program must
/// be found, and the wrapper judges the file. Never throws; a check that
/// cannot be made (an unreadable file) is passed over.
KivUnderTest kiv_under_test(const std::optional<std::string>& kiv_bin,
                            const std::filesystem::path& suite_executable,
                            std::vector<std::string> wrapper = {});

/// The kiv the environment names now (kiv_under_test with KIV_BIN, the
/// suite's own path and kiv_wrapper()); with KIV_BIN unset and the suite
/// unable to locate itself, a kiv without a path that no case can run.
/// Never throws but for lack of memory.
KivUnderTest kiv_under_test_from_environment();

/// The kiv this run judges: kiv_under_test_from_environment() on first use,
/// the same for the rest of the run. Never throws but for lack of memory.
const KivUnderTest& kiv_of_this_run();

/// The kiv `kiv` names, for the line said before the cases: "PATH (from
/// KIV_BIN)" or "PATH (beside the suite)", the path preceded by the wrapper's
/// words when there is one, then the problem, if any. Never throws but for
/// lack of memory.
std::string describe_kiv_under_test(const KivUnderTest& kiv = kiv_of_this_run());

/// The lines said once before the cases about every run of `kiv`: that
/// processes leaving kiv's process group are neither followed nor stopped
/// where the suite cannot adopt orphans, and that a Wine wrapper without
/// WINEPREFIX makes a prefix in each test home. Never throws but for lack of
/// memory.
std::vector<std::string> run_wide_kiv_notes(const KivUnderTest& kiv = kiv_of_this_run());

/// What a rerun of `names` needs to judge the same kiv the same way: KIV_BIN
/// and KIV_WRAPPER when set and not empty, and the working directory and
/// reference_rerun_environment() when `reference_case` is among them. Never
/// throws but for lack of memory.
runner::RerunSetting rerun_setting(const std::vector<std::string>& names,
                                   std::string_view reference_case);

/// A fresh command for `kiv` (the kiv of this run), through its wrapper.
/// Fails the case with "kiv binary must be built: ..." naming the tried path
/// when it is not an existing regular file (links followed).
KivCommand kiv_command(const KivUnderTest& kiv = kiv_of_this_run());

/// `kiv hook-idle` of `kiv` (the kiv of this run) pointed at `home`, with
/// installed version `version`, the trampoline guard set and the four
/// session variables removed. No payload. Fails as kiv_command().
KivCommand hook_idle_command(const std::filesystem::path& home, std::string_view version,
                             const KivUnderTest& kiv = kiv_of_this_run());

/// Runs `command` to its end, within the runner's child limits (--timeout,
/// --output-grace), and returns what it left. A run stopped at the time
/// limit returns its signalled status, output cut short by a process kiv
/// left behind keeps what was read, and processes kiv started that left its
/// process group are stopped; each is said in the case's notes. Fails the
/// case with "CONTEXT: system error" if the child cannot be started or
/// waited for (at the process limit, naming the limit and the worker threads
/// in the first case that meets it), or "CONTEXT: wrapper WORD is not found
/// on PATH"; a non-zero exit or any output is not a
/// failure here. Throws platform::Interrupted when the run is being stopped.
CapturedOutput run_captured(const KivCommand& command, std::string_view context);

}  // namespace support
