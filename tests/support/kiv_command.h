#pragma once
// Preparing and running one invocation of the kiv executable under test.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/captured_output.h"

namespace suite {

/// The variable that names the kiv executable to test; the build sets it.
inline constexpr const char* kKivBinVariable = "KIV_BIN";

/// One prepared run of kiv: program, arguments, environment changes on top
/// of this process's environment (the last change for a name wins), and an
/// optional standard-input payload. Each recording call returns the command.
class KivCommand {
 public:
  /// A command for `program` with no arguments, changes or payload.
  explicit KivCommand(std::filesystem::path program) : program_(std::move(program)) {}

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
  std::vector<std::string> arguments_;
  std::map<std::string, std::optional<std::string>, std::less<>> changes_;  // none = removal
  std::optional<std::string> payload_;
};

/// Where the lookup looks for kiv: `kiv_bin` (the build variable's value)
/// if given and not empty, else "kiv" beside `suite_executable`, one level
/// up when the suite lives in a directory named "deps".
std::filesystem::path kiv_candidate(const std::optional<std::string>& kiv_bin,
                                    const std::filesystem::path& suite_executable);

/// Where the path of the kiv under test came from.
enum class KivSource { kiv_bin_variable, beside_suite };

/// The kiv a run judges: its path, where that came from and, when the path
/// cannot be started as a program, what is wrong and what to do about it.
struct KivUnderTest {
  std::filesystem::path path;
  KivSource source = KivSource::beside_suite;
  std::optional<std::string> problem;
};

/// Finds the kiv a run judges as kiv_command() does (KIV_BIN, else beside
/// `suite_executable`) and checks that it can be started: it must exist, be
/// a regular file (links followed), be executable, and begin as a program
/// the system starts (an ELF header or a "#!" line). Never throws; a check
/// that cannot be made (an unreadable file) is passed over.
KivUnderTest kiv_under_test(const std::optional<std::string>& kiv_bin,
                            const std::filesystem::path& suite_executable);

/// The kiv this run judges, for the line said before the cases: "PATH (from
/// KIV_BIN)" or "PATH (beside the suite)", then the problem, if any. Never
/// throws but for lack of memory.
std::string describe_kiv_under_test();

/// A fresh command for the located kiv executable. Fails the case with
/// "kiv binary must be built: ..." naming the tried path when it is not an
/// existing regular file (links followed).
KivCommand kiv_command();

/// `kiv hook-idle` pointed at `home`, with installed version `version`, the
/// trampoline guard set and the four session variables removed. No payload.
KivCommand hook_idle_command(const std::filesystem::path& home, std::string_view version);

/// Runs `command` to its end, within the runner's child limits (--timeout,
/// --output-grace), and returns what it left. A run stopped at the time
/// limit returns its signalled status, output cut short by a process kiv
/// left behind keeps what was read, and processes kiv started that left its
/// process group are stopped; each is said in the case's notes. Fails the
/// case with "CONTEXT: system error" if the child cannot be started or
/// waited for (at the process limit, naming the limit and the worker threads
/// in the first case that meets it); a non-zero exit or any output is not a
/// failure here. Throws platform::Interrupted when the run is being stopped.
CapturedOutput run_captured(const KivCommand& command, std::string_view context);

}  // namespace suite
