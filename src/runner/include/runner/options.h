#pragma once
// The runner's command line and which cases it selects.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/subprocess.h"
#include "runner/descriptor.h"

namespace runner {

/// How results are printed.
enum class OutputFormat { pretty, terse, json };

/// What happens to cases marked ignored.
enum class IgnoredCases { skip, only, include };

/// Whether colour escapes may be used by the pretty format.
enum class Colour { off, on };

/// What --color asks for: `automatic` colours a terminal unless NO_COLOR is
/// set or TERM is "dumb".
enum class ColourChoice { automatic, always, never };

/// What a selection that matches no case does: warn and succeed
/// (--no-tests=pass), or fail with the names it was probably meant as.
enum class NoTests { warn, fail };

/// What a run judges, named once before its cases: said on stderr as
/// "LABEL: TEXT" and handed to tools as the member KEY of the JSON start
/// event and a property of the JUnit report.
struct Subject {
  std::string key;    ///< e.g. "kiv_under_test"
  std::string label;  ///< e.g. "kiv under test"
  std::string text;   ///< e.g. "/usr/bin/kiv (from KIV_BIN)"
  /// Facts about the whole run said after it, a line each (stderr only),
  /// e.g. "note: " what this system cannot do for any case.
  std::vector<std::string> notes = {};
};

/// What a rerun of some cases needs besides the program's command line.
struct RerunSetting {
  /// Variables that chose what the run judged, as (name, value), set in
  /// front of the command.
  std::vector<std::pair<std::string, std::string>> environment;
  /// The directory to run in when the cases read the working directory;
  /// empty: any.
  std::string directory;
};

/// Whether a program's cases can make progress side by side, which sets how
/// many worker threads run them unless --test-threads says.
enum class CaseOverlap {
  side_by_side,  ///< by default one worker thread per CPU
  in_turns,      ///< by default one: each case holds one lock throughout, so others only wait
};

/// What a program tells the runner about itself: its name, its --help
/// examples and environment notes, the variable behind --diagnose, what it
/// judges, what --diagnose keeps and whether its cases run side by side.
struct ProgramInfo {
  /// The name in --help and error messages; empty: the last part of argv[0].
  std::string name = {};
  /// Lines of examples for --help; empty: generic ones with the program's name.
  std::string examples = {};
  /// Lines about the environment variables the program reads, for --help.
  std::string environment = {};
  /// A variable that turns --diagnose on when set and not empty; empty: none.
  std::string diagnose_variable = {};
  /// Names what a run of the cases named (each once) is about to judge;
  /// called once, before the first case of a run that has cases to run,
  /// never while listing. Must not throw. Empty: nothing is said.
  std::function<Subject(const std::vector<std::string>& names)> subject = {};
  /// Said after the rerun hint of a failed run when not diagnosing already,
  /// e.g. what the failure reports name that is gone by now; empty: nothing.
  std::string diagnose_note = {};
  /// What a rerun of the cases named needs (see RerunSetting); called once,
  /// after a failed run. Must not throw but for lack of memory. Empty:
  /// nothing.
  std::function<RerunSetting(const std::vector<std::string>& names)> rerun_setting = {};
  /// What --version prints after the name (e.g. "0.1.0"); empty: no --version.
  std::string version = {};
  /// Whether the cases can run side by side: the default of --test-threads.
  CaseOverlap cases = CaseOverlap::side_by_side;
};

/// Everything the command line asks for.
struct Options {
  std::vector<std::string> filters;
  bool exact = false;
  std::vector<std::string> skip;
  bool list = false;
  unsigned threads = 1;
  bool nocapture = false;
  IgnoredCases ignored = IgnoredCases::skip;
  OutputFormat format = OutputFormat::pretty;
  std::optional<std::string> junit_path;
  NoTests no_tests = NoTests::fail;
  /// --diagnose (or the program's variable): a failed case shows what it
  /// recorded for diagnosis and may keep its files.
  bool diagnose = false;
  /// Limits for the child processes cases start (--timeout, --output-grace).
  platform::ChildLimits child_limits;
  /// --color: whether the pretty format may colour its output.
  ColourChoice colour = ColourChoice::automatic;
  /// --fail-fast: no case starts after the first failure.
  bool fail_fast = false;
  /// --repeat: how many times the selection runs, one round after another.
  unsigned repeat = 1;
  /// --shuffle: the seed the order of the cases is shuffled with (given by
  /// --seed, or drawn at random); none: the registry's order.
  std::optional<std::uint64_t> shuffle_seed;
};

/// Result of parsing: options to run with, or the exit status to end with
/// (0 after --help or --version, 2 after a usage error).
struct ParsedCommandLine {
  std::optional<Options> options;
  int exit_status = 0;
};

/// Parses `argv` for `program`. Help and the version go to `out`; a usage
/// error and the usage go to `err`. Reads the program's diagnose variable, if it has one.
ParsedCommandLine parse_command_line(int argc, const char* const* argv, const ProgramInfo& program,
                                     std::ostream& out, std::ostream& err);

/// The name `program` goes by: its own, or the last part of argv[0].
std::string program_name(const ProgramInfo& program, int argc, const char* const* argv);

/// What happens to one registered case in a run.
enum class Disposition { run, ignore, filter_out };

/// Decides the disposition of `test` under `options` (name filters, --skip,
/// --exact, ignored handling).
Disposition disposition_of(const TestDescriptor& test, const Options& options);

}  // namespace runner
