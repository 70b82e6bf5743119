#pragma once
// Runs the built suite as a child, bounded in time, in a private scratch
// directory (its own TMPDIR and working directory), with KIV_BIN pointing at
// the double or at the real kiv, and reads back its JSON report, the
// double's log and what was left in TMPDIR. It can judge a Windows build's
// suite under Wine instead (suite_system()).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/subprocess.h"
#include "platform/temp_dir.h"
#include "verdicts/double_plan.h"

namespace verdicts {

/// The suite's cases, in the registry's (byte) order, as its --list gives
/// them: the one source of how many there are. Throws std::runtime_error
/// when the suite cannot list them or lists none.
const std::vector<std::string>& case_names();

/// What KIV_BIN names for the suite.
enum class KivBinary {
  double_program,       ///< kiv_double, following the request's plan
  real_kiv,             ///< the kiv built by this project
  link_to_real_kiv,     ///< a symbolic link to the real kiv
  link_to_double,       ///< a symbolic link to kiv_double
  missing_file,         ///< a path where nothing exists
  directory,            ///< an existing directory
  empty,                ///< KIV_BIN set to the empty string
  not_executable,       ///< a script with a #! line but without the run bit
  no_interpreter_line,  ///< an executable script without a #! line
  crlf_script,          ///< an executable script with CR LF line ends
  missing_interpreter,  ///< an executable script whose #! names /nonexistent/sh
  foreign_machine,      ///< a copy of kiv_double marked for ELF machine 0xBEEF
  odd_name_link,        ///< a link to kiv_double named with ESC and a line feed
  script,               ///< an executable file holding SuiteRequest::script
};

/// The report format the suite is asked for.
enum class ReportFormat { json, pretty, terse };

/// Resource limits the suite runs under, as an unprivileged user where
/// root would ignore them.
struct Confinement {
  /// RLIMIT_NPROC; needs root (the suite runs as an unprivileged user of
  /// its own, whose tasks are only the suite's).
  std::optional<int> processes = std::nullopt;
  std::optional<int> open_files = std::nullopt;  ///< RLIMIT_NOFILE
  /// Runs the suite as an unprivileged user: that user of its own when this
  /// process is root (a process limit implies it), else this process's user.
  bool own_user = false;
};

/// What TMPDIR names for the suite.
enum class TmpdirSetting {
  fresh,     ///< a new empty directory of the run's own
  missing,   ///< a path where nothing exists
  file,      ///< a regular file, not a directory
  empty,     ///< TMPDIR set to the empty string (the system default is used)
  too_long,  ///< a fresh directory whose path is too long for a test home's paths (over 400 bytes)
};

/// What the block reference path in the suite's working directory holds
/// in place of a regular file.
enum class OddReference {
  none,              ///< nothing odd: SuiteRequest::reference decides
  fifo,              ///< a FIFO that nobody writes
  link_to_dev_null,  ///< a symbolic link to /dev/null, a device
  directory,         ///< an empty directory
};

/// One run of the suite.
struct SuiteRequest {
  std::vector<std::string> arguments = {};  ///< runner arguments; "--format json" is appended
  Plan plan = Plan();                       ///< what the double does in every kiv run
  KivBinary kiv = KivBinary::double_program;
  std::string script = {};  ///< for KivBinary::script: the file's bytes (a "#!" line first)
  TmpdirSetting temp_dir = TmpdirSetting::fresh;
  /// Set in the suite's environment (after the kiv and temp variables).
  std::vector<std::pair<std::string, std::string>> environment = {};
  /// Bytes of the block reference file in the suite's working directory; none: absent.
  std::optional<std::string> reference = std::nullopt;
  /// Something other than a regular file at the reference path (`reference` unused then).
  OddReference odd_reference = OddReference::none;
  /// "--format json" is appended for json; the other formats ask for theirs.
  ReportFormat format = ReportFormat::json;
  /// Also asks for a JUnit report, read back into SuiteOutcome::junit.
  bool junit = false;
  Confinement confinement = {};
  /// A program and its arguments that start the suite, given the suite's
  /// command line as further arguments (e.g. a shell that ignores a signal
  /// and execs "$@"); empty: the suite is started directly.
  std::vector<std::string> start_through = {};
};

/// How one case ended, as the JSON report says.
struct CaseVerdict {
  std::string event;   ///< "ok", "failed", "ignored", "interrupted" or "not_run"
  std::string report;  ///< the report of a failed or interrupted case; empty otherwise
  std::string notes;   ///< the notes for the user of a passing case; empty otherwise
  /// The failed check's source file and line, as the event names them;
  /// none for a stop that was not a failed check.
  std::optional<std::pair<std::string, unsigned>> place = std::nullopt;
  /// The report without the "\n  at FILE:LINE" that ends it at `place`:
  /// notes, diagnosis, the message and any compared values. The whole report
  /// when the event names no place or the report does not end there.
  std::string failure = {};
};

/// A suite's JSON report, read line by line.
struct ParsedReport {
  std::map<std::string, CaseVerdict> verdicts;  ///< finished cases by name
  std::vector<std::string> finish_order;        ///< names in the order they finished
  std::vector<std::string> unreadable_lines;    ///< lines that are not JSON objects
  std::optional<nlohmann::json> closing;        ///< the suite's closing event, if it came
};

/// The names of the cases in `report` whose event is `event` ("ok", "failed", ...).
std::set<std::string> cases_with(const ParsedReport& report, std::string_view event);

/// Reads the runner's "--format json" output. Never throws.
ParsedReport parse_json_report(std::string_view output);

/// What one run left behind.
struct SuiteOutcome {
  platform::ExitStatus status = platform::ExitStatus::exited(0);
  std::string out;
  std::string err;
  ParsedReport report;
  std::vector<nlohmann::json> invocations;  ///< the double's log, one object per kiv run
  /// Every process the double was or started: {"pid", "role", "home"}, logged at its start.
  std::vector<nlohmann::json> processes;
  std::vector<std::string> marks;      ///< the lines of the double's mark steps, in order
  double seconds = 0;                  ///< the suite's wall time
  std::string junit;                   ///< the JUnit report, when asked for and written
  std::vector<std::string> leftovers;  ///< entries still in TMPDIR after the run
  std::filesystem::path temp_dir;      ///< the TMPDIR the suite had (removed since)
  std::filesystem::path kiv_bin;       ///< the KIV_BIN the suite had
  /// The line the suite says before the cases when the reference case is
  /// selected and the run has no reference file; empty otherwise, and when
  /// something odd is at the reference path (the test says what it expects).
  std::string reference_note;
};

/// Runs the suite once as `request` says, at most two minutes (the child is
/// then stopped and the status shows it). Throws std::system_error when the
/// scratch directory cannot be laid out or the child cannot be started.
SuiteOutcome run_suite(const SuiteRequest& request);

/// True once process `pid` has ended (gone, or a zombie nobody reaps);
/// waits up to 30 seconds for that.
bool process_gone(int pid);

/// The reason the suite cannot be confined as `confinement` says here, or
/// none: a process limit needs root (to run the suite as a user of its own),
/// running as another user needs root, and that user needs a directory it
/// can work in and start the programs from (TMPDIR, else the build
/// directory). Throws std::system_error when a directory to try cannot be
/// made.
std::optional<std::string> confinement_unavailable(const Confinement& confinement);

/// A new scratch directory of this process's, on the file system and below
/// the directory where runs as another user make theirs (TMPDIR, else the
/// build directory), for fixtures such a run must reach or rename into its
/// home. Throws std::runtime_error when no directory serves such runs.
platform::TempDir confined_scratch_dir();

/// The system of the suite the verdicts judge.
enum class SuiteSystem {
  this_host,  ///< the suite built with these tests, against kiv_double
  windows,    ///< a Windows build's suite against its kiv double, through a wrapper (Wine)
};

/// Which suite the verdicts judge: the one built with them, or, when
/// VERDICTS_WINDOWS_BIN names a Windows build's program directory, its
/// version_changelog.exe against its kiv_double.exe, started through the
/// command VERDICTS_WINDOWS_WRAPPER names (words separated by spaces, e.g.
/// "env WINEPREFIX=... wine"). The Windows suite runs only as run_case and
/// run_suite with a fresh TMPDIR, unconfined, against the double; any other
/// request throws std::runtime_error. Throws std::runtime_error when one of
/// the two variables is set without the other.
SuiteSystem suite_system();

/// Why the kiv double of the judged suite's system cannot follow `plan`,
/// or none: the Windows double has no signals and only the steps every
/// system has (kPortableSteps). Throws like suite_system().
std::optional<std::string> plan_unavailable(const Plan& plan);

/// Runs exactly the case `name` (--exact) with `plan`, against the double.
SuiteOutcome run_case(std::string_view name, const Plan& plan);

/// The home of the latest kiv run the double logged, or none.
std::optional<std::string> latest_home(const SuiteOutcome& outcome);

/// Whether the suite can find what leaves kiv's process group: only where it
/// adopts orphans (Linux's child subreaper), not under the POSIX fallback.
/// Never throws.
bool escapees_followed();

/// The note the suite says once on stderr, after the kiv under test, where
/// escapees cannot be followed (see escapees_followed); empty elsewhere.
std::string run_wide_note();

/// The lines the suite says on stderr before its cases when the kiv it
/// judges, `outcome.kiv_bin` from KIV_BIN, can be started: the kiv under
/// test, then run_wide_note(), then `outcome.reference_note`.
std::string kiv_under_test_lines(const SuiteOutcome& outcome);

/// `text` with every test home under `temp_dir` written as "{HOME}", so that
/// reports of different runs compare equal.
std::string without_homes(std::string text, const std::filesystem::path& temp_dir);

}  // namespace verdicts
