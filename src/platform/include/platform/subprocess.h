#pragma once
// Runs a child process with all three standard streams on pipes: feeds it
// its input, reads both outputs to their ends without deadlock, and waits,
// within limits that keep a hanging, flooding or forking child from holding
// the caller for ever.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/interrupt.h"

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
  // The defaults and bounds, written here alone: the options that set the
  // limits, and their help, take them from here.

  /// The kill grace unless one is given.
  static constexpr std::chrono::milliseconds kDefaultKillGrace{2000};
  /// The output grace unless one is given.
  static constexpr std::chrono::milliseconds kDefaultOutputGrace{300};
  /// The longest time limit a run is given, well within what its waits
  /// count in milliseconds.
  static constexpr std::chrono::seconds kLongestTimeLimit{1000000};
  /// The longest output grace a run is given.
  static constexpr std::chrono::seconds kLongestGrace{3600};

  /// How long the child may run; past it, the child and its tree get
  /// SIGTERM (StopReach), then SIGKILL after `kill_grace`. None: wait for ever.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  /// Between SIGTERM and SIGKILL, for a time limit or an interrupt.
  std::chrono::milliseconds kill_grace = kDefaultKillGrace;
  /// How long output is still read after the child has exited, for processes
  /// it started that keep its stdout or stderr open.
  std::chrono::milliseconds output_grace = kDefaultOutputGrace;
};

/// What to start.
struct ChildSpec {
  std::string program;                   ///< path of the executable (no PATH search)
  std::vector<std::string> arguments;    ///< after the program name
  std::vector<std::string> environment;  ///< "NAME=value" entries, the child's whole environment
  std::optional<std::string> input;      ///< written to stdin, then closed; none: closed at once
  ChildLimits limits = {};
};

/// Whether the run had to stop the child: past its time limit, because it
/// (or a process it started) sent this process a stop signal, or because
/// it was suspended by a signal (SIGTTIN on reading the terminal), where
/// that can be seen (ChildResult::suspended_by).
enum class ChildStop { none, time_limit, signalled_parent, suspended };

/// Whom the first signal of a stop reached (SIGTERM for a time limit, an
/// interrupt or a suspension). The default, a child in its own process
/// group with nothing of its tree outside it, is also what a Windows job
/// object always is.
struct StopReach {
  /// The child's process group had members to signal; false: none was
  /// left in it (the system said ESRCH).
  bool group_found = true;
  /// The child itself had left that group and was signalled on its own.
  bool child_left_group = false;
  /// Processes of its tree outside the group (its descendants, and the
  /// orphans of its tree this process adopted) that were signalled; those
  /// found gone by then are not counted.
  std::size_t outside_group = 0;

  bool operator==(const StopReach&) const = default;
};

/// Whether processes that leave the child's process group can be found and
/// stopped on this platform.
enum class EscapeWatch { followed, not_possible };

/// The last signal that processes which left the child's group needed.
/// kill: SIGKILL after the kill grace; kill_at_once: SIGKILL without one, to
/// a process that turned up while the others were being stopped.
enum class EscapeSignal { none, term, kill, kill_at_once };

/// Processes the child started that left its process group (setsid,
/// setpgid) and were still alive once it had ended and its output was read.
struct Escapees {
  std::size_t stopped = 0;  ///< how many there were; each was stopped and is gone
  EscapeSignal last_signal = EscapeSignal::none;  ///< kill: one outlasted SIGTERM by the kill grace
  /// not_possible: this platform cannot find them; any there were still run.
  EscapeWatch watch = EscapeWatch::followed;
};

/// What the child left behind.
struct ChildResult {
  ExitStatus status = ExitStatus::exited(0);
  std::string out;                      ///< every byte written to stdout; empty if reading failed
  std::string err;                      ///< every byte written to stderr; empty if reading failed
  ChildStop stopped = ChildStop::none;  ///< time_limit: it ran past the limit and was stopped
  StopReach reach = {};                 ///< whom the stop reached, when there was one
  /// The signal that suspended the child (ChildStop::suspended), or 0.
  int suspended_by = 0;
  /// A process the child started still held stdout or stderr open when the
  /// output grace ended; reading stopped there, keeping what was read.
  bool output_held_open = false;
  std::chrono::nanoseconds duration{};  ///< from the start until the child was seen to exit
  Escapees escapees = {};               ///< what left the group and outlived the child
  /// The first stop signal the child or a process it started sent this
  /// process; it stopped nothing but the child (ChildStop::signalled_parent).
  std::optional<SignalFromChild> signal_to_parent = std::nullopt;
};

/// Whether a ProcessLimitReached is the first of this process's run.
enum class LimitNotice { first, repeated };

/// Thrown by run_child when the child cannot be started because this user
/// is at its limit on processes (the system refuses the start for want of
/// processes, still after retrying for about a second). Once that has happened, a spawn that meets
/// the limit again fails at once, until one succeeds.
class ProcessLimitReached : public std::system_error {
 public:
  /// "CALL PROGRAM: Resource temporarily unavailable", CALL as
  /// child_start_call() names it.
  ProcessLimitReached(const std::string& program, std::optional<std::uint64_t> limit,
                      LimitNotice notice);
  /// The limit on processes of this user, where the platform has one.
  std::optional<std::uint64_t> limit() const { return limit_; }
  /// first: no spawn of this process had met the limit since the last success.
  LimitNotice notice() const { return notice_; }

 private:
  std::optional<std::uint64_t> limit_;
  LimitNotice notice_;
};

/// How run_child stops a child past its time limit on a system.
enum class TimeLimitStop {
  /// SIGTERM to its process group (and to what of its run left it:
  /// StopReach), SIGKILL after the kill grace: POSIX systems.
  term_then_kill,
  /// Its job object ended at once, with every process it started, no grace
  /// waited: Windows, where no gentle stop reaches a console process tree.
  job_ended_at_once,
};

/// How run_child stops a child past its time limit here. Never fails.
TimeLimitStop time_limit_stop();

/// Starts `launch` in a process group of its own (in a session of its own
/// where the system can start one: posix/child_session.h), writes its input,
/// reads stdout and stderr as they come (so no pipe can fill up and stall it)
/// and waits for it within `launch.limits`. After the child has exited,
/// output is read until both pipes close or the output grace ends; then
/// whatever is left of its process group is killed and the child reaped, and
/// processes it started that left the group are stopped (SIGTERM, SIGKILL
/// after the kill grace) where this process adopts orphans
/// (process_start.h), so that nothing it started outlives the run. While
/// other runs are in flight on other threads, such processes are left to the
/// last of them to end. A child that never reads its input or exits early is
/// not an error, and this process is never killed by SIGPIPE. Stopping the
/// child sends SIGTERM, then SIGKILL after the kill grace, to its group, to
/// the child itself when it has left the group, and to what can be found of
/// its tree outside the group; the result says whom the SIGTERM reached
/// (StopReach). Throws Interrupted (interrupt.h) when a stop signal arrives
/// before or during the run, the output grace included: the child is
/// stopped so, and reaped first. A stop signal from the child's own run (see
/// ChildSignalWatch) is no interrupt: the child is stopped as past a time
/// limit and the result names the signal (signal_to_parent). A child seen
/// suspended by a signal (where its exit is polled: posix/exit_watch.h) is
/// stopped the same way, continued so that it can act on SIGTERM
/// (ChildStop::suspended). A start refused at the process limit is retried
/// with backoff for about a second; then ProcessLimitReached is thrown.
/// Throws std::system_error naming the failed call (child_start_call() and
/// the program, or the call that made a pipe) when the child cannot be
/// started or watched; a started child is then killed and reaped.
ChildResult run_child(const ChildSpec& launch);

/// The system call run_child starts a child with, as its failure to start
/// one names it (each system's own). Never fails.
const char* child_start_call();

/// Whether a child can be ended by a signal here, so that its ExitStatus
/// names one (POSIX). False on Windows. Never fails.
bool posix_signals();

/// Stops every process this process adopted and has not stopped yet (see
/// run_child), unless a run is in flight; for the end of a program that ran
/// children. Returns what was found. Throws std::bad_alloc only.
Escapees stop_adopted_processes(std::chrono::milliseconds grace);

}  // namespace platform
