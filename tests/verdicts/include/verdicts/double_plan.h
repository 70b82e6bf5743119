#pragma once
// Plans for kiv_double: what the stand-in kiv does in one suite run, built
// from small fragments so that each fault is a correct behaviour with one
// thing changed.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace verdicts {

/// Which output stream a plan step writes to.
enum class Stream { out, err };

/// Who sends a signal to the suite: a process outside the suite's process
/// tree (the verdict tests' relay, as a user's kill would), or kiv's own run
/// (the double, or the process of its own that the step starts); helper: a
/// child of the double that signals and exits, reaped by the double at once;
/// orphan: a process whose parent exited (the suite adopts it where it
/// adopts orphans) that signals and exits.
enum class Sender { outside, kiv, helper, orphan };

/// Placeholders the double replaces with the variables of its run.
inline constexpr std::string_view kHome = "{QRX_HOME}";
inline constexpr std::string_view kPluginRoot = "{ZEDODE_PLUGIN_ROOT}";

/// The sentinel file of the run's home, as a plan path.
std::string sentinel_file();
/// The directory of perch `id` in the run's home, as a plan path.
std::string perch_directory(std::string_view id);
/// The spool database of perch `id` in the run's home, as a plan path.
std::string spool_file(std::string_view id);

/// `text` as an SQL string literal ('...' with inner quotes doubled).
std::string sql_literal(std::string_view text);

/// The messages table a correct kiv creates; `extra_columns` (", a TEXT")
/// are appended to its column list.
std::string spool_schema(std::string_view extra_columns = "");

/// A correct version-change block for `old_version` to `new_version` with
/// `steps` changelog steps: every required tag, the changelog named through
/// the unexpanded plugin-root variable, the three quoted answer choices.
std::string version_block(std::string_view old_version, std::string_view new_version, int steps);

/// `text` with every `from` replaced by `to`. Throws std::invalid_argument
/// when `from` does not occur, so a fault can never silently be a no-op.
std::string replaced(std::string text, std::string_view from, std::string_view to);

/// A plan under construction: steps in order, then an exit code (0 unless
/// set) or a terminating signal. Each call returns the plan for chaining.
/// Recording never fails; a step the double cannot carry out ends its run
/// with exit status 125 and the reason on stderr (and in its log).
class Plan {
 public:
  /// Reads standard input to its end.
  Plan& read_stdin();
  /// Closes standard input without reading it.
  Plan& close_stdin();
  /// Writes `bytes` `repeat` times to `stream` (any bytes, valid UTF-8 or not).
  Plan& print(Stream stream, std::string_view bytes, std::size_t repeat = 1);
  /// Creates or replaces the file at `path` with `bytes`.
  Plan& write_file(std::string_view path, std::string_view bytes);
  /// Removes the file at `path` (absent is fine).
  Plan& remove(std::string_view path);
  /// Creates the directory `path` and its parents.
  Plan& make_dir(std::string_view path);
  /// Runs `sql` on the database at `db`, creating it when absent.
  Plan& sql(std::string_view db, std::string_view sql);
  /// Creates perch `id`'s spool if needed and adds one row from `from_id`.
  Plan& enqueue(std::string_view id, std::string_view body,
                std::string_view from_id = "version-change");
  /// Writes `text` as the sentinel file.
  Plan& write_sentinel(std::string_view text);
  /// Ends the run here with exit code `code` (a step, so only_if applies).
  Plan& exit_now(int code);
  /// Sleeps `seconds`.
  Plan& sleep(double seconds);
  /// Ignores `signal_number` from here on (e.g. SIGTERM, to need SIGKILL).
  Plan& ignore_signal(int signal_number);
  /// Blocks `signal_number` from here on: it stays pending, harmless, until
  /// wait_for_signal takes it.
  Plan& block_signal(int signal_number);
  /// Waits until `signal_number`, blocked before, has arrived: e.g. the
  /// SIGTERM with which the suite shows it has acted on an interrupt.
  Plan& wait_for_signal(int signal_number);
  /// Sends the suite SIGINT twice and sleeps a minute, holding off SIGTERM:
  /// the second SIGINT goes once the suite's SIGTERM to kiv's group shows
  /// it took the first (two pending at once would be one).
  Plan& interrupt_twice();
  /// Appends `text` as a line to the double's marks: the run got this far.
  /// Lets a test tell a run that reached a state from one stopped before it.
  Plan& mark(std::string_view text);
  /// Sends `signal_number` to the double's parent, the suite, from `sender`;
  /// the double goes on once the signal has been sent (and a helper reaped).
  Plan& signal_parent(int signal_number, Sender sender = Sender::outside);
  /// Starts a process that keeps stdout and stderr open for `seconds`, then
  /// writes "late-write" into the home; the double goes on as soon as that
  /// process has logged its pid.
  Plan& spawn_holder(double seconds);
  /// Starts `processes` processes that leave the double's process group and
  /// session (setsid), as a daemon does, with their output on /dev/null; the
  /// double goes on at once. Each waits until the run's home has been
  /// removed, then re-creates it holding "late-write", and exits (after a
  /// minute it exits without writing).
  Plan& spawn_escapee(int processes = 1);
  /// Starts a process that keeps stdout and stderr open, waits until the
  /// double has exited, then has `signal_number` sent to the suite from
  /// `sender` (kiv: itself) and sleeps a minute: a signal that arrives
  /// during the output grace.
  Plan& signal_suite_after_exit(int signal_number, Sender sender = Sender::outside);
  /// Starts a helper that leads a process group of its own until the double
  /// has ended, and joins that group, leaving the double's own; marks "left
  /// its process group", or "could not leave its process group (EPERM)" for
  /// a double that leads its session.
  Plan& leave_group();
  /// Waits until the file at `path` exists (at most a minute).
  Plan& wait_for_file(std::string_view path);
  /// Sends `signal_number` to the suite once the run is logged, as the
  /// double's last act (so that nothing of the double follows a kill).
  Plan& signal_parent_at_exit(int signal_number);
  /// Makes a FIFO at `path`, where nothing may be.
  Plan& make_fifo(std::string_view path);
  /// Makes a symbolic link at `path` that names `target`.
  Plan& make_symlink(std::string_view target, std::string_view path);
  /// Makes (or cuts) the file at `path` to `bytes` bytes of zeros, none written.
  Plan& make_sparse_file(std::string_view path, std::size_t bytes);
  /// Creates `count` empty files file-0, file-1, ... in `dir` (made first).
  Plan& make_files(std::string_view dir, std::size_t count);
  /// Bind-mounts the directory `source` on `path` (made first); needs root.
  Plan& bind_mount(std::string_view source, std::string_view path);
  /// Makes `depth` directories named "d", each inside the one before, below
  /// the directory `path` (made first), as a loop of mkdir and cd does.
  Plan& make_deep_tree(std::string_view path, std::size_t depth);
  /// Sets the permission bits of `path` to `mode` (chmod, links followed).
  Plan& set_mode(std::string_view path, unsigned mode);
  /// Renames `from` to `to` (on one file system, as mv does there).
  Plan& rename(std::string_view from, std::string_view to);
  /// Makes the latest step run only when the file `probe` exists and holds
  /// `needle` at that moment. Throws std::logic_error on an empty plan.
  Plan& only_if(std::string_view probe, std::string_view needle);
  /// Ends the run with exit code `code` after the last step.
  Plan& exit_with(int code);
  /// Ends the run by raising `signal_number` with its default action.
  Plan& die_by(int signal_number);

  /// The plan as the double reads it.
  const nlohmann::json& json() const { return plan_; }

 private:
  Plan& add(nlohmann::json step);
  nlohmann::json plan_ = {{"steps", nlohmann::json::array()}};
};

/// A hook that reads its payload and does nothing: right for every case in
/// which kiv must stay silent and leave everything as it was.
Plan quiet_hook();

/// A hook that records the installed version as the sentinel, compactly.
Plan recording_hook();

/// A hook that emits `body` into perch `id`'s spool, then advances the
/// sentinel to the installed version: right for every emission case.
Plan emitting_hook(std::string_view id, std::string_view body);

/// The compact sentinel for `version`.
std::string sentinel_for(std::string_view version);

}  // namespace verdicts
