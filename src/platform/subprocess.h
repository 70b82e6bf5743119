#pragma once
// Runs a child process with all three standard streams on pipes: feeds it
// its input, reads both outputs to their ends without deadlock, and waits,
// within limits that keep a hanging, flooding or forking child from holding
// the caller for ever.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// How a child process ended: an exit code or a terminating signal.
class ExitStatus {
 public:
  /// The child exited with `code`.
  static ExitStatus exited(int code) { return ExitStatus(code, 0); }
  /// The child was terminated by `signal`.
  static ExitStatus signaled(int signal) { return ExitStatus(-1, signal); }

  /// True exactly when the child exited normally with code 0.
  bool success() const { return signal_ == 0 && code_ == 0; }
  /// The exit code, or none when a signal ended the child.
  std::optional<int> code() const;
  /// The terminating signal, or none when the child exited.
  std::optional<int> signal() const;
  /// Diagnostic form: "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string describe() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(int code, int signal) : code_(code), signal_(signal) {}
  int code_;
  int signal_;
};

/// How long a run may take, and the graces it gives before stopping things.
struct ChildLimits {
  /// How long the child may run; past it, its process group gets SIGTERM,
  /// then SIGKILL after `kill_grace`. None: wait for ever.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  /// Between SIGTERM and SIGKILL, for a time limit or an interrupt.
  std::chrono::milliseconds kill_grace{2000};
  /// How long output is still read after the child has exited, for processes
  /// it started that keep its stdout or stderr open.
  std::chrono::milliseconds output_grace{300};
};

/// What to start.
struct ChildSpec {
  std::string program;                   ///< path of the executable (no PATH search)
  std::vector<std::string> arguments;    ///< after the program name
  std::vector<std::string> environment;  ///< "NAME=value" entries, the child's whole environment
  std::optional<std::string> input;      ///< written to stdin, then closed; none: closed at once
  ChildLimits limits = {};
};

/// Whether the run had to stop the child.
enum class ChildStop { none, time_limit };

/// What the child left behind.
struct ChildResult {
  ExitStatus status = ExitStatus::exited(0);
  std::string out;                      ///< every byte written to stdout; empty if reading failed
  std::string err;                      ///< every byte written to stderr; empty if reading failed
  ChildStop stopped = ChildStop::none;  ///< time_limit: it ran past the limit and was stopped
  /// A process the child started still held stdout or stderr open when the
  /// output grace ended; reading stopped there, keeping what was read.
  bool output_held_open = false;
  std::chrono::nanoseconds duration{};  ///< from the start until the child was seen to exit
};

/// Starts `launch` in a process group of its own, writes its input, reads
/// stdout and stderr as they come (so no pipe can fill up and stall it) and
/// waits for it within `launch.limits`. After the child has exited, output is
/// read until both pipes close or the output grace ends; then whatever is
/// left of its process group is killed and the child reaped, so that nothing
/// it started outlives the run. A child that never reads its input or exits
/// early is not an error, and this process is never killed by SIGPIPE.
/// Throws Interrupted (interrupt.h) when a stop signal arrives before or
/// during the run: the group gets SIGTERM, SIGKILL after the kill grace, and
/// is reaped first. Throws std::system_error naming the failed call
/// ("posix_spawn PROGRAM: ...", "pipe2: ...") when the child cannot be
/// started or watched; a started child is then killed and reaped.
ChildResult run_child(const ChildSpec& launch);

/// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace platform
