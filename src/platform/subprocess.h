#pragma once
// Runs a child process with all three standard streams on pipes: feeds it
// its input, reads both outputs to their ends without deadlock, and waits.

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

/// What to start.
struct ChildSpec {
  std::string program;                   ///< path of the executable (no PATH search)
  std::vector<std::string> arguments;    ///< after the program name
  std::vector<std::string> environment;  ///< "NAME=value" entries, the child's whole environment
  std::optional<std::string> input;      ///< written to stdin, then closed; none: closed at once
};

/// What the child left behind.
struct ChildResult {
  ExitStatus status = ExitStatus::exited(0);
  std::string out;  ///< every byte written to stdout; empty if reading failed
  std::string err;  ///< every byte written to stderr; empty if reading failed
};

/// Starts `launch`, writes its input on one thread, reads stdout and stderr on
/// two more, joins them and waits for the child with no time limit. A child
/// that never reads its input or exits early is not an error, and this
/// process is never killed by SIGPIPE. Throws std::system_error naming the
/// failed call ("posix_spawn PROGRAM: ...", "waitpid: ...") when the child
/// cannot be started or waited for; a started child is then killed and reaped.
ChildResult run_child(const ChildSpec& launch);

/// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace platform
