// Everyday use of the suite, checked from outside: a report that tools can
// read on stdout, the kiv under test named once before the cases (and why it
// cannot start, when it cannot), ctest judging the kiv its user names, the
// next step after a failure, notes of passing cases, colour, a listing for
// tools, and the runner's --fail-fast, --repeat and --shuffle.

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/subprocess.h"
#include "platform/temp_dir.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"
#include "testkit/shared_texts.h"
#include "verdicts/double_plan.h"
#include "verdicts/outcome_checks.h"
#include "verdicts/suite_run.h"

namespace {

using namespace verdicts;
using nlohmann::json;
namespace fs = std::filesystem;

// Starts the suite, ctest, cmake or a shell as child processes and compares their exit status,
// stdout, stderr, JSON and JUnit output with expected text. Cases that need only the suite go
// through run_suite, which hands back a SuiteOutcome; those that need a special directory, mount
// or tool call platform::run_child with an environment from clean_environment. The kiv being
// judged is mostly a double steered by a Plan, so a case can pick the behaviour it wants and then
// look at the double's log or invocations to prove which program ran. The printed rerun command is
// taken from one run's output and executed as the next run's input.
constexpr const char* kSuiteProgram = VERDICTS_SUITE_BIN;
constexpr const char* kDoubleProgram = VERDICTS_DOUBLE_BIN;
// The kiv that the build produced. Cases about plain passing runs judge it, and the ctest cases
// use it as the default that must give way when another kiv is named.
constexpr const char* kRealKiv = VERDICTS_KIV_BIN;

// Programs outside the build, each a generous bound: none of these runs
// should take more than a few seconds even under a sanitizer.
constexpr platform::ChildLimits kLimits{.time_limit = std::chrono::seconds(120),
                                        .kill_grace = std::chrono::seconds(10),
                                        .output_grace = std::chrono::milliseconds(300)};

// std::getline drops the line feed and yields nothing after a final one, so "a\n\nb\n" gives three
// entries, "a", "" and "b", and empty text gives an empty vector. The exact line counts checked
// further down rely on that, and callers that take front() need non-empty text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// This process's environment without what would change what the suite or a
// kiv does; `extra` entries are added.
std::vector<std::string> clean_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (auto& entry : platform::current_environment()) {
    // `name` is a view into `entry`, so the filter has to finish before the entry is moved into
    // the result below. An entry without '=' is taken whole as its name, because substr accepts
    // npos as a length.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // The KIV_ prefix covers KIV_BIN and KIV_WRAPPER as well as the double's KIV_DOUBLE_
    // variables. TERM and NO_COLOR are compared whole, so a name such as TERMINFO stays.
    // WINEPREFIX is not filtered, which is why the Wine case removes it by itself.
    if (name == "TMPDIR" || name.starts_with("KIV_") || name.starts_with("QRX_") ||
        name.starts_with("ZEDODE_") || name.starts_with("VERSION_CHANGELOG_") ||
        name == "NO_COLOR" || name == "TERM")
      continue;
    environment.push_back(std::move(entry));
  }
  // The extras go in after the filter, so a caller can put back a name that was just dropped, such
  // as TMPDIR or KIV_BIN. Nothing merges duplicates: an extra whose name passes the filter, for
  // example PATH, would become a second entry beside the inherited one.
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// The JSON start event of a report, or null.
json start_event(const std::string& report) {
  for (const auto& line : lines_of(report)) {
    // With exceptions switched off, a line that is not JSON parses to a discarded value, for which
    // is_object() is false. Stray text in a report is therefore stepped over here instead of
    // ending the search.
    const json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("type", "") == "suite" &&
        event.value("event", "") == "started")
      return event;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// stdout is the report's alone

UNIT_TEST(run_suite_script_leaves_stdout_to_the_report) {
  // A copy of the script in a tree of its own, where set-up and the build
  // are stand-ins that talk on stdout as the real ones do.
  const auto tree = testkit::scratch_dir("run-suite-");
  const fs::path root = tree.path();
  fs::create_directories(root / "scripts");
  fs::create_directories(root / "fake-bin");
  fs::create_directories(root / "build" / "bin");
  fs::create_directories(root / "tmp");
  fs::copy_file(VERDICTS_RUN_SUITE_SCRIPT, root / "scripts" / "run-suite.sh");
  platform::write_file(root / "scripts" / "setup.sh", "echo 'setup: all packages present'\n");
  platform::write_file(root / "fake-bin" / "cmake",
                       "#!/bin/sh\necho '[1/15] Building CXX object suite.cpp.o'\n"
                       "echo 'ninja: no work to do.'\n");
  fs::permissions(root / "fake-bin" / "cmake", fs::perms::owner_all);
  fs::create_symlink(kSuiteProgram, root / "build" / "bin" / "version_changelog");

  std::vector<std::string> environment =
      clean_environment({"TMPDIR=" + (root / "tmp").string(), "KIV_BIN=" + std::string(kRealKiv)});
  for (auto& entry : environment) {
    if (entry.starts_with("PATH="))
      entry = "PATH=" + (root / "fake-bin").string() + ":" + entry.substr(5);
  }
  const auto result =
      platform::run_child({.program = "/bin/bash",
                           .arguments = {(root / "scripts" / "run-suite.sh").string(), "--exact",
                                         "sentinel_equal_no_emit", "--format", "json"},
                           .environment = environment,
                           .input = std::nullopt,
                           .limits = kLimits});
  CHECK_EQ(result.status.describe(), exited(0), "status; stdout: {} stderr: {}", result.out,
           result.err);
  const auto lines = lines_of(result.out);
  // The exact count is what catches chatter on stdout: the one line from set-up and the two from
  // cmake would raise the four to at least seven.
  CHECK_EQ(lines.size(), std::size_t{4}, "start, case started, case ok, closing: {}", result.out);
  for (const auto& line : lines) {
    CHECK_MSG(json::parse(line, nullptr, false).is_object(), "a JSON object a line: {}",
              runner::quoted(line));
  }
  // Finding the chatter on stderr shows that it was redirected and not thrown away. A script that
  // silenced set-up and the build would satisfy the stdout checks above but fail here.
  for (const char* noise :
       {"setup: all packages present\n", "[1/15] Building CXX object", "ninja: no work to do.\n"}) {
    CHECK_MSG(result.err.find(noise) != std::string::npos, "'{}' went to stderr: {}", noise,
              result.err);
  }
}

// ---------------------------------------------------------------------------
// The kiv under test, named once before the cases

UNIT_TEST(the_kiv_under_test_is_named_once_with_what_keeps_it_from_starting) {
  struct Row {
    std::string_view situation;
    // Which kind of file KIV_BIN names for this row. run_suite creates it and reports its path
    // back as kiv_bin, so the expected text can be completed only after the run.
    KivBinary kiv;
    std::string_view after_path;  // the rest of the line after the path
    // True means no more than that the kiv can start. A quiet hook still fails some cases, so the
    // loop checks verdicts just for the false rows, where every case has to fail.
    bool cases_pass;
  };
  const std::vector<Row> rows{
      {"the double", KivBinary::double_program, " (from KIV_BIN)", true},
      {"a link to the double", KivBinary::link_to_double, " (from KIV_BIN)", true},
      {"a missing file", KivBinary::missing_file,
       " (from KIV_BIN) \u2014 is missing (No such file or directory): point KIV_BIN at a built "
       "kiv, or unset KIV_BIN to judge the kiv beside the suite",
       false},
      {"a directory", KivBinary::directory,
       " (from KIV_BIN) \u2014 is not a regular file (a directory): name the kiv executable "
       "itself, or unset KIV_BIN to judge the kiv beside the suite",
       false},
      {"a script without the run bit", KivBinary::not_executable,
       " (from KIV_BIN) \u2014 is not executable: chmod +x {KIV}, or unset KIV_BIN to judge the "
       "kiv beside the suite",
       false},
      {"a script without a #! line", KivBinary::no_interpreter_line,
       " (from KIV_BIN) \u2014 is not a program the system can start (no #! line, not an ELF "
       "executable): a script needs a first line such as #!/bin/sh, or unset KIV_BIN to judge "
       "the kiv beside the suite",
       false},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_suite({.plan = quiet_hook(), .kiv = row.kiv, .junit = true});
    std::string text = run.kiv_bin.string() + std::string(row.after_path);
    // One message repeats the path inside its advice. Its row writes {KIV}, five characters long,
    // and the real path goes in here: with kiv_bin "/t/kiv", "chmod +x {KIV}" becomes "chmod +x
    // /t/kiv". Rows without the marker are left as they are.
    if (const std::size_t at = text.find("{KIV}"); at != std::string::npos)
      text.replace(at, 5, run.kiv_bin.string());
    // The + 1 keeps the line feed, so the comparison also proves that the line ends where
    // expected. If stderr held no line feed at all, npos + 1 wraps to 0, the substring is empty
    // and the check fails.
    CHECK_EQ(run.err.substr(0, run.err.find('\n') + 1), "kiv under test: " + text + "\n",
             "[{}] the first line on stderr; {}", row.situation, describe(run));
    CHECK_EQ(occurrences(run.err, "kiv under test: "), std::size_t{1}, "[{}] said once: {}",
             row.situation, run.err);
    // The same text must appear in three places: the first line on stderr, the JSON start event
    // and the JUnit property. All three are compared with one string, so a change of wording in
    // just one of them shows up.
    CHECK_EQ(start_event(run.out).value("kiv_under_test", ""), text, "[{}] the JSON start event",
             row.situation);
    CHECK_MSG(run.junit.find(fmt::format(R"(<property name="kiv_under_test" value="{}" />)",
                                         text)) != std::string::npos,
              "[{}] the JUnit property: {}", row.situation, run.junit.substr(0, 1000));
    // The cases still run and judge on their own.
    CHECK_EQ(run.report.verdicts.size(), case_names().size(), "[{}] every case ran; {}",
             row.situation, describe(run));
    if (!row.cases_pass) {
      CHECK_EQ(cases_with(run.report, "failed").size(), case_names().size(),
               "[{}] every case fails; {}", row.situation, describe(run));
    }
  }

  // Unset or empty, KIV_BIN leaves the choice to the kiv beside the suite.
  const SuiteOutcome beside = run_suite({.plan = quiet_hook(), .kiv = KivBinary::empty});
  // The whole of stderr is compared here, not just the first line, so anything printed beyond the
  // kiv line and the two known notes fails the check. The expected path is the suite program's own
  // directory with "kiv" appended.
  CHECK_EQ(beside.err,
           fmt::format("kiv under test: {} (beside the suite)\n{}{}",
                       (fs::path(kSuiteProgram).parent_path() / "kiv").string(), run_wide_note(),
                       beside.reference_note),
           "the kiv beside the suite");
}

UNIT_TEST(what_keeps_kiv_or_its_wrapper_from_starting_is_said_before_any_case) {
  const auto scratch = testkit::scratch_dir("start-problems-");
  // Written with a good #! line but without the run bit, so when it is used as a wrapper the
  // missing permission is the one thing wrong with it.
  const fs::path plain_file = scratch.path() / "plain";
  platform::write_file(plain_file, "#!/bin/sh\n");
  // Nothing creates this path. It is kept as a string because it appears twice in its row: as the
  // value of KIV_WRAPPER and inside the expected message.
  const std::string missing = (scratch.path() / "no-wrapper").string();
  const std::string directory = scratch.path().string();
  struct Row {
    std::string_view situation;
    KivBinary kiv;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string after_path;  // what the line says after the path
  };
  // The two endings tell whose problem it is. When the kiv file is at fault the advice is about
  // KIV_BIN; when the wrapper is at fault the advice is about KIV_WRAPPER, even though the line
  // still begins with the kiv.
  constexpr std::string_view kUnset = ", or unset KIV_BIN to judge the kiv beside the suite";
  constexpr std::string_view kWrapperFix =
      ": name the wrapper's program, or set KIV_WRAPPER to the command that runs this kiv";
  const std::vector<Row> rows{
      {"a script with CR LF line ends",
       KivBinary::crlf_script,
       {},
       fmt::format(" (from KIV_BIN) \u2014 has a #! line ending in CR (CR LF line ends), which "
                   "names an interpreter that does not exist: convert the script to LF line ends "
                   "(dos2unix){}",
                   kUnset)},
      {"a missing interpreter",
       KivBinary::missing_interpreter,
       {},
       fmt::format(" (from KIV_BIN) \u2014 names a missing interpreter on its #! line, "
                   "/nonexistent/sh: install it or correct the #! line{}",
                   kUnset)},
      {"a missing wrapper",
       KivBinary::double_program,
       {{"KIV_WRAPPER", missing}},
       fmt::format(" (from KIV_BIN) \u2014 cannot be started: the wrapper {} is missing (No such "
                   "file or directory){}",
                   missing, kWrapperFix)},
      {"a directory as the wrapper",
       KivBinary::double_program,
       {{"KIV_WRAPPER", directory}},
       fmt::format(" (from KIV_BIN) \u2014 cannot be started: the wrapper {} is a directory{}",
                   directory, kWrapperFix)},
      {"a wrapper without the run bit",
       KivBinary::double_program,
       {{"KIV_WRAPPER", plain_file.string()}},
       fmt::format(" (from KIV_BIN) \u2014 cannot be started: the wrapper {} is not executable{}",
                   plain_file.string(), kWrapperFix)},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run =
        run_suite({.plan = quiet_hook(), .kiv = row.kiv, .environment = row.environment});
    std::string wrapper;
    // Each row sets at most one variable, and that is KIV_WRAPPER, so the loop yields either an
    // empty prefix or the wrapper and a space. With the wrapper "/x/no-wrapper" the line must
    // begin "kiv under test: /x/no-wrapper " and go on with the kiv's path. A row with a second
    // variable would need another way to find the wrapper.
    for (const auto& [name, value] : row.environment) wrapper = value + " ";
    CHECK_EQ(run.err.substr(0, run.err.find('\n') + 1),
             "kiv under test: " + wrapper + run.kiv_bin.string() + row.after_path + "\n",
             "[{}] the first line on stderr; {}", row.situation, describe(run));
    // In the wrapper rows the double itself could run, yet every case has to fail: the suite must
    // not fall back to starting the kiv without the wrapper it was told to use.
    CHECK_EQ(cases_with(run.report, "failed").size(), case_names().size(), "[{}] every case fails",
             row.situation);
  }

  // Another machine's executable: named with both machines.
  const SuiteOutcome foreign = run_suite({.plan = quiet_hook(), .kiv = KivBinary::foreign_machine});
  // Just the beginning is compared, because the rest of the line names the machine that runs this
  // test and so differs from one system to another.
  CHECK_MSG(foreign.err.starts_with(fmt::format(
                "kiv under test: {} (from KIV_BIN) \u2014 is an executable for another machine "
                "(ELF machine 48879 (64-bit); this system runs ",
                foreign.kiv_bin.string())),
            "another machine: {}", foreign.err);

  // Without PATH the wrapper is looked up as exec looks it up (the default
  // path), and it runs.
  const SuiteOutcome no_path = run_suite({.arguments = {"--exact", "sentinel_equal_no_emit"},
                                          .plan = quiet_hook(),
                                          .environment = {{"KIV_WRAPPER", "env"}},
                                          .start_through = {"/usr/bin/env", "-u", "PATH"}});
  // The line must end right after "(from KIV_BIN)". A start check that looked for "env" in PATH
  // alone would add a complaint about a missing wrapper here.
  CHECK_EQ(no_path.err.substr(0, no_path.err.find('\n') + 1),
           "kiv under test: env " + no_path.kiv_bin.string() + " (from KIV_BIN)\n",
           "no problem without PATH; {}", describe(no_path));
  // The silent line above is not enough by itself. The case also has to pass, which shows that the
  // wrapper named without a directory was really found and started.
  CHECK_EQ(cases_with(no_path.report, "ok").size(), std::size_t{1}, "the case passes; {}",
           describe(no_path));

  // A path with ESC and a line feed: one line, escaped.
  const SuiteOutcome odd = run_suite({.arguments = {"--exact", "sentinel_equal_no_emit"},
                                      .plan = quiet_hook(),
                                      .kiv = KivBinary::odd_name_link});
  const std::string escaped_path =
      replaced(replaced(odd.kiv_bin.string(), "\x1b", "\\u{1b}"), "\n", "\\u{a}");
  // "kiv under test: " is 16 characters long and no wrapper is set, so the raw path begins at
  // offset 16. replace swaps exactly that stretch for the escaped form and leaves the rest of the
  // expected stderr untouched.
  CHECK_EQ(odd.err,
           kiv_under_test_lines(odd).replace(16, odd.kiv_bin.string().size(), escaped_path),
           "the path escaped on one line");
  CHECK_EQ(cases_with(odd.report, "ok").size(), std::size_t{1}, "the double judged; {}",
           describe(odd));
}

// ---------------------------------------------------------------------------
// ctest judges the kiv its user names

// Writes the suite's ctest tests into `dir` as the build does, discovered
// with `kiv_bin` as the cache variable, and `configured` as the kiv a later
// configure step names, if any.
void discover_cases_into(const fs::path& dir, const std::string& kiv_bin,
                         const std::optional<std::string>& configured = std::nullopt) {
  // cmake reads the -D definitions in order with -P, so each of them has to stand before the
  // script's name. KIV is the kiv the build made and KIV_BIN the user's choice; an empty KIV_BIN
  // stands for a user who chose nothing.
  const auto result = platform::run_child(
      {.program = VERDICTS_CMAKE,
       .arguments = {"-D", std::string("SUITE=") + kSuiteProgram, "-D",
                     std::string("KIV=") + kRealKiv, "-D", "KIV_BIN=" + kiv_bin, "-D",
                     "WORKDIR=" + fs::current_path().string(), "-D",
                     "OUT=" + (dir / "cases.cmake").string(), "-P", VERDICTS_DISCOVER_SCRIPT},
       .environment = clean_environment({}),
       .input = std::nullopt,
       .limits = kLimits});
  CHECK_EQ(result.status.describe(), exited(0), "version_changelog_discover.cmake: {}", result.err);
  std::string includes = "include(cases.cmake)\n";
  if (configured) {
    // The bracket argument [=[...]=] makes CMake take the path literally, without expanding
    // variables or escapes in it.
    platform::write_file(dir / "kiv.cmake", fmt::format("set(version_changelog_configured_kiv "
                                                        "[=[{}]=])\n",
                                                        *configured));
    // kiv.cmake goes first so that the variable is already set when cases.cmake is read. In the
    // opposite order the generated tests would be read without the reconfigured kiv.
    includes = "include(kiv.cmake)\n" + includes;
  }
  // CTestTestfile.cmake is the file that ctest reads in its test directory, so writing it lets
  // ctest run the discovered cases without a configured build tree around them.
  platform::write_file(dir / "CTestTestfile.cmake", includes);
}

UNIT_TEST(ctest_judges_the_kiv_the_cache_variable_or_its_environment_names) {
  struct Row {
    std::string_view situation;
    std::string cache;                   // the KIV_BIN cache variable when the suite was linked
    std::optional<std::string> runtime;  // KIV_BIN in ctest's environment
    // The expected outcome: true when the double must have been the kiv judged, false when it must
    // have been the real one.
    bool double_judged;
    // The kiv a reconfigure named since (-DKIV_BIN=, or the built kiv), without a rebuild.
    std::optional<std::string> reconfigured = std::nullopt;
  };
  // Together the rows fix the order of precedence: KIV_BIN in ctest's environment wins, then the
  // kiv of a later configure step, then the cache variable at link time, then the built kiv. In
  // the last row the environment names the double and the reconfigure the real kiv, and the double
  // must be judged.
  const std::vector<Row> rows{
      {"the default", "", std::nullopt, false},
      {"the cache variable", kDoubleProgram, std::nullopt, true},
      {"KIV_BIN when ctest runs", "", kDoubleProgram, true},
      {"KIV_BIN over the cache variable", kRealKiv, kDoubleProgram, true},
      {"a reconfigure naming another kiv", "", std::nullopt, true, kDoubleProgram},
      {"a reconfigure back to the built kiv", kDoubleProgram, std::nullopt, false, kRealKiv},
      {"KIV_BIN over a reconfigure", "", kDoubleProgram, true, kRealKiv},
  };
  for (const Row& row : rows) {
    // Each row gets a directory of its own. The double's log is the evidence used at the end of
    // the loop, and one left by an earlier row would be taken for this row's.
    const auto scratch = testkit::scratch_dir("ctest-kiv-");
    const fs::path dir = scratch.path();
    fs::create_directory(dir / "tmp");
    discover_cases_into(dir, row.cache, row.reconfigured);
    platform::write_file(dir / "plan.json", quiet_hook().json().dump());
    // The plan and log variables are set for every row, including those where the real kiv should
    // run. What differs between rows is therefore which program is started, not what it is told.
    std::vector<std::string> extra{"TMPDIR=" + (dir / "tmp").string(),
                                   "KIV_DOUBLE_PLAN=" + (dir / "plan.json").string(),
                                   "KIV_DOUBLE_LOG=" + (dir / "double.log").string()};
    // Rows without a runtime value must run with KIV_BIN unset, not empty. clean_environment has
    // already dropped any value inherited from the surroundings, so adding nothing is enough.
    if (row.runtime)
      extra.push_back("KIV_BIN=" + *row.runtime);
    const auto result = platform::run_child(
        {.program = VERDICTS_CTEST,
         .arguments = {"--test-dir", dir.string(), "-R",
                       "^version_changelog.sentinel_equal_no_emit$", "--output-on-failure"},
         .environment = clean_environment(extra),
         .input = std::nullopt,
         .limits = kLimits});
    CHECK_EQ(result.status.describe(), exited(0), "[{}] ctest: {}", row.situation, result.out);
    // The exit status alone would not do, since ctest can also succeed when its pattern matches no
    // test. The count in this line proves that exactly one ran.
    CHECK_MSG(result.out.find("100% tests passed, 0 tests failed out of 1") != std::string::npos,
              "[{}] one test ran: {}", row.situation, result.out);
    // The log exists only if the double ran and wrote it, so its presence tells the two programs
    // apart even though the case passes with either of them.
    const bool double_ran = platform::read_file(dir / "double.log").has_value();
    CHECK_EQ(double_ran, row.double_judged, "[{}] the double judged", row.situation);
  }
}

UNIT_TEST(a_wine_wrapper_without_a_prefix_is_warned_about_once) {
  // A stand-in named wine that runs its arguments: what matters is the name.
  const auto scratch = testkit::scratch_dir("wine-");
  const fs::path wine = scratch.path() / "wine";
  // exec "$@" replaces the shell with the wrapped command and keeps each argument whole, so the
  // case behaves as it would without a wrapper.
  platform::write_file(wine, "#!/bin/sh\nexec \"$@\"\n");
  fs::permissions(wine, fs::perms::owner_all);
  constexpr std::string_view kWarning =
      "warning: each kiv run creates a Wine prefix in its test home: set WINEPREFIX to a prefix "
      "made once (and WINEDEBUG=-all, with a wineserver -p running) to reuse it\n";
  struct Row {
    std::string_view situation;
    std::vector<std::pair<std::string, std::string>> environment;
    bool warned;
  };
  // The last row sets the prefix inside the wrapper command itself, with env as its first word.
  // Nothing in the suite's own environment says so, and the warning must still stay away.
  const std::vector<Row> rows{
      {"wine without WINEPREFIX", {{"KIV_WRAPPER", wine.string()}}, true},
      {"wine with WINEPREFIX",
       {{"KIV_WRAPPER", wine.string()}, {"WINEPREFIX", scratch.path().string()}},
       false},
      {"env in front of wine", {{"KIV_WRAPPER", "env WINEPREFIX=/p " + wine.string()}}, false},
  };
  for (const Row& row : rows) {
    // A WINEPREFIX of the surroundings is not the row's.
    const bool own_prefix =
        std::any_of(row.environment.begin(), row.environment.end(),
                    [](const auto& entry) { return entry.first == "WINEPREFIX"; });
    std::vector<std::string> start_through;
    // `env -u` acts on the environment the suite is about to receive, so in a row that sets
    // WINEPREFIX it would remove the row's own value. It is used just for the rows without one,
    // where a value inherited from the developer's shell could hide the warning.
    if (!own_prefix)
      start_through = {"/usr/bin/env", "-u", "WINEPREFIX"};
    const SuiteOutcome run = run_suite({.arguments = {"--exact", "sentinel_equal_no_emit"},
                                        .plan = quiet_hook(),
                                        .environment = row.environment,
                                        .start_through = start_through});
    // The count is exact in both directions: one for the warned row and zero for the others. The
    // warning must not stop the run either, so the check after this one wants the case to pass in
    // every row.
    CHECK_EQ(occurrences(run.err, kWarning), std::size_t{row.warned ? 1u : 0u},
             "[{}] the warning: {}", row.situation, run.err);
    CHECK_EQ(cases_with(run.report, "ok").size(), std::size_t{1}, "[{}] the case ran; {}",
             row.situation, describe(run));
  }
}

// A tmpfs mounted noexec at a scratch directory, unmounted on destruction.
class NoexecMount {
 public:
  // A copy would unmount the same directory a second time when it is destroyed, so the class can
  // be neither copied nor assigned.
  NoexecMount(const NoexecMount&) = delete;
  NoexecMount& operator=(const NoexecMount&) = delete;
  /// Mounts it; `error` is set (and nothing mounted) when that fails.
  NoexecMount() : scratch_(testkit::scratch_dir("noexec-")) {
    // A failed mount is recorded as text and not thrown, so the test can skip itself and give the
    // reason. errno is read at once, before another call can change it.
    if (::mount("tmpfs", scratch_.path().c_str(), "tmpfs", MS_NOEXEC, "size=64m") != 0)
      error = std::strerror(errno);
  }
  // The destructor's body runs before the members are destroyed, so the file system is detached
  // before scratch_ goes away. MNT_DETACH lets the unmount succeed even if something still holds a
  // file open there. A non-empty `error` means that nothing was mounted and there is nothing to
  // undo.
  ~NoexecMount() {
    if (error.empty())
      ::umount2(scratch_.path().c_str(), MNT_DETACH);
  }
  const fs::path& path() const { return scratch_.path(); }
  // Empty exactly when the mount succeeded. The destructor depends on that, so callers should read
  // it and not write to it.
  std::string error;

 private:
  platform::TempDir scratch_;
};

UNIT_TEST(a_kiv_on_a_noexec_mount_gets_the_advice_to_move_it) {
  // The mount below needs root, so an ordinary user gets a skipped case and not a failed one. The
  // code that follows relies on skip() not returning.
  if (::geteuid() != 0)
    runner::skip("mounting a file system needs root");
  const NoexecMount mount;
  if (!mount.error.empty())
    runner::skip("cannot mount a tmpfs here: " + mount.error);
  const fs::path kiv = mount.path() / "kiv";
  // copy_file carries the permissions over, so the copy has its run bit and the mount option is
  // the one thing that keeps it from starting. That is what makes advice to use chmod wrong here.
  fs::copy_file(kDoubleProgram, kiv);
  // TMPDIR points to a second scratch directory outside the mount, so the kiv is the only thing
  // the suite uses from the noexec file system.
  const auto scratch = testkit::scratch_dir("noexec-run-");
  const auto run =
      platform::run_child({.program = kSuiteProgram,
                           .arguments = {"--exact", "sentinel_equal_no_emit"},
                           .environment = clean_environment(
                               {"KIV_BIN=" + kiv.string(), "TMPDIR=" + scratch.path().string()}),
                           .input = std::nullopt,
                           .limits = kLimits});
  CHECK_EQ(run.err.substr(0, run.err.find('\n')),
           fmt::format("kiv under test: {} (from KIV_BIN) \u2014 is on a file system mounted "
                       "noexec, where nothing may be run: move it to another file system (or "
                       "remount this one with exec), or unset KIV_BIN to judge the kiv beside "
                       "the suite",
                       kiv.string()),
           "the advice, not chmod +x");
}

UNIT_TEST(diagnose_under_nocapture_shows_what_kiv_wrote_escaped) {
  Plan hostile = quiet_hook();
  // The string is built with an explicit length because it holds a zero byte in the middle. The
  // constructor that takes just a pointer would stop there and lose the X after it. Exit status 1
  // makes the case fail, so that --diagnose has something to give an account of.
  hostile.print(Stream::err, std::string("\x1b]0;x\x07\x1b[2J\0X\n", 14)).exit_now(1);
  const SuiteOutcome run =
      run_suite({.arguments = {"--exact", "sentinel_equal_no_emit", "--diagnose", "--nocapture"},
                 .plan = hostile});
  CHECK_MSG(run.err.find("\\u{1b}]0;x\\u{7}\\u{1b}[2J\\u{0}X") != std::string::npos,
            "the account shows the bytes escaped: {}", runner::quoted(run.err));
  // Finding the escaped form is only half the proof, since the raw bytes could have been printed
  // as well. The line feed is not in this list because the report uses it between its own lines.
  for (const char raw : {'\x1b', '\x07', '\0'}) {
    CHECK_MSG(run.err.find(raw) == std::string::npos, "no raw {} on stderr: {}",
              runner::quoted(std::string(1, raw)), runner::quoted(run.err));
  }
}

// ---------------------------------------------------------------------------
// The build's wrapper is data

UNIT_TEST(the_builds_wrapper_reaches_the_suite_byte_for_byte_whatever_it_holds) {
  // Each value aims at a different layer: a quote that would end the C++ literal, a semicolon that
  // separates items in a CMake list, backslashes that C++ would read as escapes (\x41 would turn
  // into A) with one at the very end, and text that a shell would expand.
  const std::vector<std::string> values{"my\"wrap", "env A=1;B=2 wine", "C:\\tools\\x41 \\",
                                        "it's $(true) `x` \\n"};
  for (const std::string& value : values) {
    const auto scratch = testkit::scratch_dir("wrapper-literal-");
    const fs::path dir = scratch.path();
    const auto written = platform::run_child(
        {.program = VERDICTS_CMAKE,
         .arguments = {"-D", "WRAPPER=" + value, "-D", "OUT=" + (dir / "kiv_wrapper.h").string(),
                       "-P", VERDICTS_WRAPPER_HEADER_SCRIPT},
         .environment = clean_environment({}),
         .input = std::nullopt,
         .limits = kLimits});
    CHECK_EQ(written.status.describe(), exited(0), "[{}] the header: {}", value, written.err);
    // fputs adds no line feed of its own, so the program's stdout is the macro's value and nothing
    // else, and it can be compared directly.
    platform::write_file(dir / "show.cpp",
                         "#include <cstdio>\n#include \"kiv_wrapper.h\"\n"
                         "int main() { std::fputs(VC_KIV_WRAPPER, stdout); }\n");
    // Compiling is part of the test: a header with a badly escaped value may be written without
    // complaint and still not be valid C++. A trailing backslash, for example, would escape the
    // closing quote.
    const auto compiled =
        platform::run_child({.program = VERDICTS_CXX,
                             .arguments = {"-I", dir.string(), (dir / "show.cpp").string(), "-o",
                                           (dir / "show").string()},
                             .environment = clean_environment({}),
                             .input = std::nullopt,
                             .limits = kLimits});
    CHECK_EQ(compiled.status.describe(), exited(0), "[{}] it compiles: {}", value, compiled.err);
    const auto shown = platform::run_child({.program = (dir / "show").string(),
                                            .arguments = {},
                                            .environment = clean_environment({}),
                                            .input = std::nullopt,
                                            .limits = kLimits});
    CHECK_EQ(shown.out, value, "[{}] the literal holds the value", value);
  }
}

// ---------------------------------------------------------------------------
// After a failure, notes and the closing line

UNIT_TEST(a_failed_run_ends_with_the_command_that_reruns_its_failures_with_diagnose) {
  const SuiteOutcome run = run_suite({.plan = quiet_hook()});
  // The set keeps the names sorted, and the expected command joins them in that order. The hint
  // must therefore list the failed cases alphabetically, whatever order they finished in.
  const std::set<std::string> failed = cases_with(run.report, "failed");
  // More than one failure is needed for the hint's list of names to mean anything. With a single
  // name, a hint that showed just the first or the last failure would look right too.
  CHECK_MSG(failed.size() > 1, "a quiet hook fails several cases; {}", describe(run));
  // The reference case is among them: the command runs where the suite ran.
  const std::string hint = fmt::format(
      "To look closer, rerun the failed cases with --diagnose:\n  cd {} && KIV_BIN={} {} --exact "
      "{} --diagnose\n"
      "Paths under $TMPDIR/version_changelog-* in the reports above were test homes, removed "
      "when their case ended; --diagnose keeps a failed case's home.\n",
      (run.temp_dir.parent_path() / "work").string(), run.kiv_bin.string(), kSuiteProgram,
      fmt::join(failed, " "));
  // stderr has to be exactly the opening lines and the hint, so the hint also proves to come last
  // and to be printed once.
  CHECK_EQ(run.err, kiv_under_test_lines(run) + hint, "stderr");

  // The hint's own command, with the failed cases' names: a diagnosed run of exactly those.
  std::vector<std::string> arguments{"--exact"};
  arguments.insert(arguments.end(), failed.begin(), failed.end());
  arguments.push_back("--diagnose");
  const SuiteOutcome rerun = run_suite({.arguments = arguments, .plan = quiet_hook()});
  // Comparing the sets shows that the names in the hint select exactly the failed cases, with none
  // lost and none added.
  CHECK_EQ(cases_with(rerun.report, "failed"), failed, "the rerun fails the same cases");
  CHECK_EQ(rerun.err, kiv_under_test_lines(rerun), "no hint when diagnosing already");
  for (const auto& [name, verdict] : rerun.report.verdicts) {
    CHECK_MSG(verdict.report.find("test home kept: ") != std::string::npos, "{} keeps its home: {}",
              name, verdict.report);
  }
  // The number of kept homes is compared with the number of failures, so a run that left more than
  // one directory for a case would be noticed.
  CHECK_EQ(rerun.leftovers.size(), failed.size(), "one kept home per failed case");
}

// The pretty report's verdict of each case: "test NAME ... WORD" lines.
std::map<std::string, std::string> pretty_verdicts(const std::string& report) {
  std::map<std::string, std::string> verdicts;
  for (const auto& line : lines_of(report)) {
    // In "test a_case ... ok" the dots are found at 11, so the name is substr(5, 6), "a_case", and
    // the verdict starts at 16, "ok". The heading "running 2 tests" does not begin with "test "
    // and is passed over. A name that appears twice keeps its last verdict.
    const std::size_t dots = line.find(" ... ");
    if (line.starts_with("test ") && dots != std::string::npos)
      verdicts[line.substr(5, dots - 5)] = line.substr(dots + 5);
  }
  return verdicts;
}

// The command a failed run's hint prints: the line after "To look closer".
std::string hinted_command(const std::string& err) {
  const auto lines = lines_of(err);
  const auto hint = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("To look closer, rerun ");
  });
  // The three conditions must stay in this order, because each guards the next: no hint, a hint on
  // the last line, and a following line without the two-space indent. All of them give an empty
  // string, which fails the callers' checks. The same search works on ctest's output, where the
  // suite's stderr is shown after a failure.
  if (hint == lines.end() || hint + 1 == lines.end() || !(hint + 1)->starts_with("  "))
    return "";
  return (hint + 1)->substr(2);
}

// Runs `command` with /bin/sh in `directory`, with `extra` in a clean
// environment (no KIV_BIN, no KIV_WRAPPER): as a user pastes it elsewhere.
platform::ChildResult paste_into_shell(const std::string& command, const fs::path& directory,
                                       const std::vector<std::string>& extra) {
  // env -C changes the directory before the shell starts, so the command runs from a place it was
  // not printed in. As the environment holds no KIV_BIN or KIV_WRAPPER unless `extra` has them,
  // the choice of kiv must come from the command's own text.
  return platform::run_child({.program = "/usr/bin/env",
                              .arguments = {"-C", directory.string(), "/bin/sh", "-c", command},
                              .environment = clean_environment(extra),
                              .input = std::nullopt,
                              .limits = kLimits});
}

UNIT_TEST(the_printed_rerun_command_pasted_elsewhere_judges_the_same_kiv_the_same_way) {
  // A hanging kiv named by a path relative to the suite's working
  // directory, run through a wrapper, with limits of its own: the hint must
  // carry all of it, and the directory, for the pasted command to end and
  // to judge that kiv, not the one beside the suite.
  const auto scratch = testkit::scratch_dir("rerun-");
  const fs::path root = scratch.path();
  for (const char* dir : {"work", "tmp", "elsewhere"}) fs::create_directory(root / dir);
  // The first run names this link as ../double, which is relative to "work". The printed command
  // keeps that relative form, so it has to change to the suite's directory before the path means
  // the same thing.
  fs::create_symlink(kDoubleProgram, root / "double");
  Plan hanging = quiet_hook();
  // The mark comes before the sleep, so each run leaves its line even though it is cut off while
  // sleeping. The 600 seconds outlast both the suite's --timeout of 1 second and this test's own
  // limit of 120, so the double cannot end by sleeping to the end.
  hanging.mark("judged").sleep(600);
  platform::write_file(root / "plan.json", hanging.json().dump());
  const std::vector<std::string> names{"block_reason_matches_reference_invariants",
                                       "sentinel_equal_no_emit"};
  std::vector<std::string> arguments{"-C", (root / "work").string(), kSuiteProgram, "--exact"};
  arguments.insert(arguments.end(), names.begin(), names.end());
  arguments.insert(arguments.end(), {"--timeout", "1", "--output-grace", "0.5"});
  // These are the double's own settings, which a user would not find in the hint, so both runs
  // receive them. The log name is a parameter because the marks of the first run and of the rerun
  // are counted separately.
  const auto double_variables = [&](const char* log) {
    return std::vector<std::string>{"TMPDIR=" + (root / "tmp").string(),
                                    "KIV_DOUBLE_PLAN=" + (root / "plan.json").string(),
                                    "KIV_DOUBLE_MARKS=" + (root / log).string()};
  };
  std::vector<std::string> first_variables = double_variables("first.log");
  // KIV_BIN and KIV_WRAPPER are given to the first run only. If the printed command left one out,
  // the pasted run would have no other source for it.
  first_variables.insert(first_variables.end(), {"KIV_BIN=../double", "KIV_WRAPPER=env"});
  const auto first = platform::run_child({.program = "/usr/bin/env",
                                          .arguments = arguments,
                                          .environment = clean_environment(first_variables),
                                          .input = std::nullopt,
                                          .limits = kLimits});
  CHECK_EQ(first.status.describe(), exited(1), "the first run fails; {}", first.err);
  const auto verdicts = pretty_verdicts(first.out);
  CHECK_EQ(verdicts.size(), names.size(), "both cases ran: {}", first.out);

  const std::string command = hinted_command(first.err);
  // The limits have to appear as the user typed them, "1" and "0.5", after the case names and
  // before the added --diagnose. The variables stand in front of the program, so the shell sets
  // them for this one command.
  CHECK_EQ(command,
           fmt::format("cd {} && KIV_BIN=../double KIV_WRAPPER=env {} --exact {} --timeout 1 "
                       "--output-grace 0.5 --diagnose",
                       (root / "work").string(), kSuiteProgram, fmt::join(names, " ")),
           "the hint: {}", first.err);

  const auto rerun = paste_into_shell(command, root / "elsewhere", double_variables("rerun.log"));
  CHECK_EQ(rerun.status.describe(), exited(1), "the pasted command ends and fails; {}", rerun.err);
  CHECK_EQ(pretty_verdicts(rerun.out), verdicts, "the same verdicts: {}", rerun.out);
  // The first line holds the wrapper, the path and where the path came from, so equality here
  // means that the rerun judged the same kiv chosen in the same way.
  CHECK_EQ(lines_of(rerun.err).front(), lines_of(first.err).front(), "the same kiv under test");
  // Two cases were selected, so two marks are expected in each log. An absent log reads as empty
  // text with no lines and fails the count instead of raising an error.
  CHECK_EQ(lines_of(platform::read_file(root / "first.log").value_or("")).size(), names.size(),
           "the double judged once per case the first time");
  CHECK_EQ(lines_of(platform::read_file(root / "rerun.log").value_or("")).size(), names.size(),
           "and once per case when pasted");
}

UNIT_TEST(the_rerun_command_printed_under_ctest_judges_the_kiv_ctest_judged) {
  const auto scratch = testkit::scratch_dir("ctest-rerun-");
  const fs::path dir = scratch.path();
  for (const char* sub : {"tmp", "elsewhere"}) fs::create_directory(dir / sub);
  // The double is named through the cache variable alone, and ctest gets no KIV_BIN from the
  // environment. The hint must spell out a choice that the user never typed.
  discover_cases_into(dir, kDoubleProgram);
  platform::write_file(dir / "plan.json", quiet_hook().exit_now(1).json().dump());
  const auto variables = [&](const char* log) {
    return std::vector<std::string>{"TMPDIR=" + (dir / "tmp").string(),
                                    "KIV_DOUBLE_PLAN=" + (dir / "plan.json").string(),
                                    "KIV_DOUBLE_LOG=" + (dir / log).string()};
  };
  const auto ctest = platform::run_child(
      {.program = VERDICTS_CTEST,
       .arguments = {"--test-dir", dir.string(), "-R", "^version_changelog.sentinel_equal_no_emit$",
                     "--output-on-failure"},
       .environment = clean_environment(variables("ctest.log")),
       .input = std::nullopt,
       .limits = kLimits});
  // "0% tests passed" is also the tail of "100% tests passed", so the count of failures after it
  // is what makes this text prove a failure.
  CHECK_MSG(ctest.out.find("0% tests passed, 1 tests failed out of 1") != std::string::npos,
            "the quiet double fails the case: {}", ctest.out);
  const std::string command = hinted_command(ctest.out);
  // The command has to begin with KIV_BIN= and so has no cd in front. The kiv's path is absolute
  // and this case does not read the reference file, unlike the earlier reruns that included the
  // reference case.
  CHECK_MSG(command.starts_with(fmt::format("KIV_BIN={} ", kDoubleProgram)),
            "the hint names the kiv ctest judged: {}", ctest.out);

  const auto rerun = paste_into_shell(command, dir / "elsewhere", variables("rerun.log"));
  CHECK_EQ(rerun.status.describe(), exited(1), "the pasted command fails; {}", rerun.err);
  CHECK_EQ(pretty_verdicts(rerun.out),
           (std::map<std::string, std::string>{{"sentinel_equal_no_emit", "FAILED"}}),
           "the same verdict: {}", rerun.out);
  // The pasted run writes to a log name that ctest's run did not use, so finding the file proves
  // that this second run started the double.
  CHECK_MSG(platform::read_file(dir / "rerun.log").has_value(), "the double was judged again");
}

UNIT_TEST(the_reference_note_of_a_passing_case_is_in_the_closing_summary) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  const std::string name = "block_reason_matches_reference_invariants";
  // The text stops at the opening backquote because the command that follows depends on the
  // setting. The cases further down check the command itself.
  const std::string note =
      fmt::format("NOTE: reference file at {} differs from live output. Regenerate via `",
                  testkit::kBlockReferencePath);
  // The reference differs from the emitted block by one extra space. The kiv's output is still
  // right, so the case has to pass, and the difference may appear only as a note.
  const SuiteRequest request{.arguments = {"--exact", name},
                             .plan = emitting_hook("reference-perch", block),
                             .reference = replaced(block, "Ask the user", "Ask  the user"),
                             .format = ReportFormat::pretty};
  const SuiteOutcome pretty = run_suite(request);
  CHECK_EQ(pretty.status.describe(), exited(0), "the case passes; {}", describe(pretty));
  const std::string section = "\nnotes:\n\n---- " + name + " ----\n" + note;
  CHECK_MSG(pretty.out.find(section) != std::string::npos, "the note after the cases: {}",
            pretty.out);
  // Both positions are taken from the same output, so the smaller one comes first: the notes must
  // be printed ahead of the result line.
  CHECK_MSG(pretty.out.find(section) < pretty.out.find("\ntest result: ok."),
            "before the closing line: {}", pretty.out);

  SuiteRequest as_json = request;
  as_json.format = ReportFormat::json;
  const SuiteOutcome json_run = run_suite(as_json);
  std::string notes;
  for (const auto& line : lines_of(json_run.out)) {
    const json event = json::parse(line, nullptr, false);
    // One case is selected, so there is at most one "ok" event to take the notes from. If there is
    // none, `notes` stays empty and the check after the loop fails.
    if (event.is_object() && event.value("type", "") == "test" && event.value("event", "") == "ok")
      notes = event.value("notes", "");
  }
  CHECK_MSG(notes.starts_with(note), "the ok event carries the note: {}", json_run.out);

  // The repository's own reference matches: no note, no section.
  const SuiteOutcome equal = run_suite({.arguments = {"--exact", name},
                                        .plan = emitting_hook("reference-perch", block),
                                        .reference = block,
                                        .format = ReportFormat::pretty});
  CHECK_MSG(equal.out.find("notes:") == std::string::npos, "no notes section: {}", equal.out);
}

constexpr std::string_view kReferenceCase = "block_reason_matches_reference_invariants";

// The note the suite says before the cases, run in `work`, when no reference
// file is there: "... where it is not found: ADVICE to compare with it".
std::string absent_reference_note(const fs::path& work, std::string_view advice) {
  return fmt::format(
      "note: {} reads {} relative to the working directory, {}, where it is not found: {} to "
      "compare with it\n",
      kReferenceCase, testkit::kBlockReferencePath, work.string(), advice);
}

// The case's note: "NOTE: reference file at PATH STATE. Regenerate via `COMMAND`.\n".
std::string case_reference_note(std::string_view state, std::string_view command) {
  return fmt::format("NOTE: reference file at {} {}. Regenerate via `{}`.\n",
                     testkit::kBlockReferencePath, state, command);
}

constexpr std::string_view kOwnGenerator =
    "build/bin/kiv_tests --exact "
    "version_changelog::tests::print_canonical_block_reason_for_reference --ignored --nocapture";

UNIT_TEST(the_reference_notes_name_the_command_and_directory_a_parent_gives) {
  const std::string block = version_block("1.10.9", "1.10.10", 1);
  const auto elsewhere = testkit::scratch_dir("parent-tree-");
  const std::string command = "cmake --build '/parent dir/build' --target kiv_update_reference";
  // A project that includes this one sets both variables: the command that rewrites the reference
  // file and the directory to run the suite from. The suite has to quote them in place of its own
  // advice.
  const std::vector<std::pair<std::string, std::string>> parent{
      {"VERSION_CHANGELOG_REGENERATE", command},
      {"VERSION_CHANGELOG_RUN_FROM", elsewhere.path().string()}};
  struct Row {
    std::string_view situation;
    std::vector<std::pair<std::string, std::string>> environment;
    std::optional<std::string> reference;
    std::string advice;  // after "where it is not found: "; empty: no note before the cases
    std::string case_note;
  };
  // With no file in the working directory the suite says so before the cases, and the case repeats
  // it as "missing". With a file that merely differs there is no early note, just the case's own.
  // In the second row the suite is not in the parent's directory, so the advice is to go there and
  // not yet to write the file.
  const std::vector<Row> rows{
      {"this repository's own run",
       {},
       std::nullopt,
       "run from the repository's root",
       case_reference_note("missing", kOwnGenerator)},
      {"a parent's, run elsewhere", parent, std::nullopt, "run from " + elsewhere.path().string(),
       case_reference_note("missing", command)},
      {"a parent's, its reference differs", parent, replaced(block, "Ask the user", "Ask"), "",
       case_reference_note("differs from live output", command)},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_suite({.arguments = {"--exact", std::string(kReferenceCase)},
                                        .plan = emitting_hook("reference-perch", block),
                                        .environment = row.environment,
                                        .reference = row.reference});
    CHECK_EQ(run.status.describe(), exited(0), "[{}] the case passes; {}", row.situation,
             describe(run));
    const fs::path work = run.temp_dir.parent_path() / "work";
    // kiv_under_test_lines includes the outcome's reference note. Clearing it in a copy leaves the
    // opening lines alone, and the row then appends the exact note it expects. `run` itself is
    // left unchanged for the check that follows.
    SuiteOutcome without_own_note = run;
    without_own_note.reference_note.clear();
    CHECK_EQ(run.err,
             kiv_under_test_lines(without_own_note) +
                 (row.advice.empty() ? "" : absent_reference_note(work, row.advice)),
             "[{}] stderr", row.situation);
    CHECK_EQ(run.report.verdicts.at(std::string(kReferenceCase)).notes, row.case_note,
             "[{}] the case's note", row.situation);
  }
}

UNIT_TEST(the_rerun_command_of_a_parents_reference_case_says_the_same_notes) {
  // Run from the parent's tree, which lacks the file: the note names the
  // parent's command, and the pasted rerun, from elsewhere, says the same.
  const auto scratch = testkit::scratch_dir("parent-rerun-");
  const fs::path root = scratch.path();
  for (const char* dir : {"tree", "tmp", "elsewhere"}) fs::create_directory(root / dir);
  platform::write_file(root / "plan.json", quiet_hook().json().dump());
  // Double quotes, a dollar sign and single quotes all mean something to a shell. The hint has to
  // quote this value so that pasting gives back the same characters: an expanded $B, for instance,
  // would change the note printed by the rerun.
  const std::string command = "cmake --build \"$B\" --target 'x'_update_reference";
  const std::vector<std::string> double_variables{
      "TMPDIR=" + (root / "tmp").string(), "KIV_DOUBLE_PLAN=" + (root / "plan.json").string()};
  std::vector<std::string> first_variables = double_variables;
  // The parent's variables go to the first run only. The pasted run gets just the double's
  // settings, so both the regenerate command and the directory must travel inside the hint.
  first_variables.insert(
      first_variables.end(),
      {std::string("KIV_BIN=") + kDoubleProgram, "VERSION_CHANGELOG_REGENERATE=" + command,
       "VERSION_CHANGELOG_RUN_FROM=" + (root / "tree").string()});
  const auto first =
      platform::run_child({.program = "/usr/bin/env",
                           .arguments = {"-C", (root / "tree").string(), kSuiteProgram, "--exact",
                                         std::string(kReferenceCase)},
                           .environment = clean_environment(first_variables),
                           .input = std::nullopt,
                           .limits = kLimits});
  CHECK_EQ(first.status.describe(), exited(1), "the quiet double fails the case; {}", first.err);
  // The suite already runs in the directory that the parent names and the file is still absent, so
  // the advice changes from "run from" to "write it with". The rerun from "elsewhere" can print
  // the same text only if the command changes back to the tree.
  const std::string note = absent_reference_note(root / "tree", "write it with `" + command + "`");
  CHECK_MSG(first.err.find(note) != std::string::npos, "the note names the command: {}", first.err);
  const std::string rerun_command = hinted_command(first.err);
  CHECK_MSG(!rerun_command.empty(), "a rerun command: {}", first.err);
  const auto rerun = paste_into_shell(rerun_command, root / "elsewhere", double_variables);
  CHECK_EQ(rerun.status.describe(), exited(1), "the pasted command fails; {}", rerun.err);
  CHECK_MSG(rerun.err.find(note) != std::string::npos, "the rerun's note: {}", rerun.err);
}

UNIT_TEST(ctest_gives_the_cases_the_regenerate_command_a_parent_names_byte_for_byte) {
  const auto scratch = testkit::scratch_dir("ctest-regenerate-");
  const fs::path dir = scratch.path();
  const fs::path tree = dir / "parent tree";
  for (const fs::path& sub : {dir / "tmp", tree}) fs::create_directory(sub);
  // Quotes, a variable reference, a list separator and a backslash must
  // reach the suite as they are.
  const std::string command = R"(cmake --build '/p q/b$x' --target a;b_"c"\d_update_reference)";
  // No KIV_BIN is passed, and the double is given as the built kiv. It is therefore judged by
  // default, and the case turns on the regenerate command alone.
  const auto discovered = platform::run_child(
      {.program = VERDICTS_CMAKE,
       .arguments = {"-D", std::string("SUITE=") + kSuiteProgram, "-D",
                     std::string("KIV=") + kDoubleProgram, "-D", "WORKDIR=" + tree.string(), "-D",
                     "REGENERATE=" + command, "-D", "OUT=" + (dir / "cases.cmake").string(), "-P",
                     VERDICTS_DISCOVER_SCRIPT},
       .environment = clean_environment({}),
       .input = std::nullopt,
       .limits = kLimits});
  CHECK_EQ(discovered.status.describe(), exited(0), "version_changelog_discover.cmake: {}",
           discovered.err);
  platform::write_file(dir / "CTestTestfile.cmake", "include(cases.cmake)\n");
  platform::write_file(
      dir / "plan.json",
      emitting_hook("reference-perch", version_block("1.10.9", "1.10.10", 1)).json().dump());
  // The case passes, and --output-on-failure would show nothing of a passing test. -V prints its
  // output, where both notes are looked for.
  const auto ctest = platform::run_child(
      {.program = VERDICTS_CTEST,
       .arguments = {"--test-dir", dir.string(), "-V", "-R",
                     fmt::format("^version_changelog.{}$", kReferenceCase)},
       .environment = clean_environment(
           {"TMPDIR=" + (dir / "tmp").string(), "KIV_DOUBLE_PLAN=" + (dir / "plan.json").string()}),
       .input = std::nullopt,
       .limits = kLimits});
  CHECK_MSG(ctest.out.find("100% tests passed, 0 tests failed out of 1") != std::string::npos,
            "the case passes: {}", ctest.out);
  const std::string before_the_cases =
      absent_reference_note(tree, "write it with `" + command + "`");
  // ctest -V puts a prefix before each line of a test's output. The note is a single line, so no
  // prefix can fall inside it, and its final line feed is left out of the search.
  CHECK_MSG(
      ctest.out.find(before_the_cases.substr(0, before_the_cases.size() - 1)) != std::string::npos,
      "the note before the cases names the parent's command: {}", ctest.out);
  const std::string in_the_case = case_reference_note("missing", command);
  CHECK_MSG(ctest.out.find(in_the_case.substr(0, in_the_case.size() - 1)) != std::string::npos,
            "the case's note names the parent's command: {}", ctest.out);
}

UNIT_TEST(an_empty_selection_closes_as_failed_unless_no_tests_pass) {
  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string_view verdict;
  };
  // With --exact a name must match in full, so "sentinel" selects nothing although case names
  // begin with it. The middle row shows that failing is the default and that --no-tests=fail
  // merely says so openly; just --no-tests=pass turns the empty selection into success.
  const std::vector<Row> rows{
      {{"--exact", "sentinel", "--no-tests=fail"}, 4, "FAILED"},
      {{"--exact", "sentinel"}, 4, "FAILED"},
      {{"--exact", "sentinel", "--no-tests=pass"}, 0, "ok"},
  };
  for (const Row& row : rows) {
    const std::string arguments = fmt::format("{}", fmt::join(row.arguments, " "));
    const SuiteOutcome pretty = run_suite(
        {.arguments = row.arguments, .plan = quiet_hook(), .format = ReportFormat::pretty});
    CHECK_EQ(pretty.status.describe(), exited(row.status), "status of '{}'", arguments);
    // Nothing was selected, so the number filtered out must equal the number of all cases, and the
    // closing line shows no passes or failures before it.
    CHECK_MSG(pretty.out.find(fmt::format("\ntest result: {}. 0 ignored; {} filtered out; ",
                                          row.verdict, case_names().size())) != std::string::npos,
              "closing line of '{}': {}", arguments, pretty.out);
    const SuiteOutcome json_run = run_suite({.arguments = row.arguments, .plan = quiet_hook()});
    // The text report writes FAILED in capitals and the JSON event uses lower case, so the row's
    // word is translated before it is compared.
    CHECK_EQ(json_run.report.closing.value_or(json()).value("event", ""),
             row.verdict == "ok" ? "ok" : "failed", "closing event of '{}'", arguments);
  }
}

// ---------------------------------------------------------------------------
// The user manual's examples are what the suite prints

// The first fenced block after the line `heading` in the user manual
// (docs/using.md), and the block after that one.
std::vector<std::string> manual_blocks_after(std::string_view heading) {
  const std::string manual = platform::read_file(VERDICTS_USING_DOC).value_or("");
  std::vector<std::string> blocks;
  // The line feeds on both sides make the heading match as a whole line. A manual that cannot be
  // read counts as empty, the heading is not found, and the callers' checks on the number of
  // blocks report it.
  std::size_t at = manual.find("\n" + std::string(heading) + "\n");
  while (at != std::string::npos && blocks.size() < 2) {
    // Three positions are found: the line feed before the opening fence, the end of that fence
    // line (which may carry a language name) and the line feed before the closing fence. Testing
    // them together afterwards is enough, because a search that starts from npos + 1 just starts
    // again from 0 and does no harm.
    const std::size_t open = manual.find("\n```", at + 1);
    const std::size_t body = manual.find('\n', open + 1);
    const std::size_t close = manual.find("\n```", body);
    if (open == std::string::npos || body == std::string::npos || close == std::string::npos)
      break;
    // The length includes the line feed at `close`: with body 10 and close 20, characters 11 to 20
    // are taken. A block therefore ends in a line feed, as the suite's output does.
    blocks.push_back(manual.substr(body + 1, close - body));
    // Moves past the line feed and three backquotes of the closing fence, which would otherwise be
    // taken for the opening of the next block.
    at = close + 4;
  }
  return blocks;
}

// `text` with every "finished in N.NNs" written as "finished in {TIME}".
std::string without_times(std::string text) {
  constexpr std::string_view kFinished = "finished in ";
  for (std::size_t at = text.find(kFinished); at != std::string::npos;
       at = text.find(kFinished, at + 1)) {
    const std::size_t end = text.find('s', at + kFinished.size());
    // The stretch replaced runs from the first digit through the "s". In "finished in 0.12s" the
    // number starts at 12 and the "s" is at 16, so five characters give way to {TIME}. Searching
    // on from at + 1 cannot find the same phrase again.
    text.replace(at + kFinished.size(), end + 1 - at - kFinished.size(), "{TIME}");
  }
  return text;
}

// `text` with the line of every closing "  at FILE:LINE" written as
// "{LINE}": the manual shows where a check sits, which moves whenever a case
// above it is edited; the file and the message around it must still agree.
std::string without_source_lines(const std::string& text) {
  // The line feed after the number is looked at but not consumed, so it can still begin the next
  // match when two such lines follow each other. "\n  at tests/a.cpp:42\n" becomes "\n  at
  // tests/a.cpp:{LINE}\n". The expression is static so that it is compiled once.
  static const std::regex kAt(R"((\n  at [^\s:]+):[0-9]+(?=\n|$))");
  return std::regex_replace(text, kAt, "$1:{LINE}");
}

UNIT_TEST(the_manual_examples_of_failures_are_what_the_suite_prints) {
  // "Reading a failure": a kiv that rewrites a current sentinel in another layout.
  const auto reading = manual_blocks_after("### Reading a failure");
  CHECK_EQ(reading.size(), std::size_t{2}, "the manual has the example");
  Plan relayout = quiet_hook();
  // The version in the sentinel stays the current one and only the layout of the JSON changes, so
  // the case can fail on nothing but the file having been rewritten.
  relayout.write_sentinel("{\n  \"version\": \"1.10.10\"\n}\n");
  const SuiteOutcome run = run_suite({.arguments = {"--exact", "sentinel_equal_no_emit"},
                                      .plan = relayout,
                                      .format = ReportFormat::pretty});
  // The manual leaves out the "running 1 test" heading, so it is put back here. Both sides go
  // through the same two replacements, which keeps anything else that differs visible.
  CHECK_EQ(without_source_lines(without_times(run.out)),
           "\nrunning 1 test\n" + without_source_lines(without_times(reading[0])),
           "the manual's example, but for the time and the source line");

  // "When a case fails": the failure's last lines against a kiv that queues
  // the block in another perch's spool.
  const auto diagnosed = manual_blocks_after("## When a case fails");
  CHECK_MSG(!diagnosed.empty(), "the manual has the example");
  const std::string& example = diagnosed[0];
  // rfind takes the last place where the phrase occurs, so only the end of the example is
  // compared. Trailing line feeds are then removed, since the fenced block ends in one and the
  // report held in JSON need not.
  std::string expected_end =
      without_source_lines(example.substr(example.rfind("version-change message")));
  while (expected_end.ends_with('\n')) expected_end.pop_back();
  Plan elsewhere = quiet_hook();
  // The double carries out its steps in order, and the other perch's directory has to exist before
  // a message can be queued in it. The sentinel is brought up to date as well, so the misplaced
  // message is the fault that the report describes.
  elsewhere.make_dir("{ZEDODE_PLUGIN_ROOT}/kivery/sessions")
      .enqueue("sessions", version_block("1.10.9", "1.10.10", 1))
      .write_sentinel(sentinel_for("1.10.10"));
  const SuiteOutcome queued =
      run_suite({.arguments = {"--exact", "single_step_mismatch_emits_block", "--diagnose"},
                 .plan = elsewhere});
  // When the case has no verdict an empty string is used, so the check below fails with its
  // message; at() would throw instead.
  const std::string report = without_source_lines(
      queued.report.verdicts.count("single_step_mismatch_emits_block") != 0
          ? queued.report.verdicts.at("single_step_mismatch_emits_block").report
          : "");
  CHECK_MSG(report.ends_with(expected_end), "the manual's last lines {} end the report: {}",
            runner::quoted(expected_end), report);
}

// ---------------------------------------------------------------------------
// Colour

// Runs the suite on one passing case in a pseudo-terminal (script(1)) with
// `variables` and `arguments`; returns what the terminal showed.
std::string run_in_terminal(const std::vector<std::string>& variables,
                            const std::string& arguments) {
  const auto scratch = testkit::scratch_dir("colour-");
  const fs::path tmp = scratch.path() / "tmp";
  fs::create_directory(tmp);
  std::vector<std::string> extra = variables;
  extra.push_back("TMPDIR=" + tmp.string());
  extra.push_back("KIV_BIN=" + std::string(kRealKiv));
  // -e makes script(1) return the suite's status, without which the check below would say little
  // about the suite. -c passes the command through a shell, so `arguments` is split at spaces like
  // typed text. The terminal may turn line feeds into CR LF, so callers should look for pieces of
  // the result and not for whole lines.
  const auto result = platform::run_child(
      {.program = "/usr/bin/script",
       .arguments = {"-qec",
                     fmt::format("{} --exact sentinel_equal_no_emit {}", kSuiteProgram, arguments),
                     "/dev/null"},
       .environment = clean_environment(extra),
       .input = std::nullopt,
       .limits = kLimits});
  CHECK_EQ(result.status.describe(), exited(0), "script: {}", result.out);
  return result.out;
}

UNIT_TEST(colour_follows_color_the_terminal_no_color_and_term) {
  if (!fs::exists("/usr/bin/script"))
    runner::skip("script(1) from bsdutils is needed to give the suite a terminal");
  constexpr std::string_view kGreenOk = "\x1b[32mok\x1b[0m";
  struct Row {
    std::vector<std::string> variables;
    std::string arguments;
    bool coloured;
  };
  // An empty NO_COLOR counts as not set, so the third row stays coloured. An explicit --color wins
  // over the terminal's type in both directions: "always" colours a dumb terminal and "never"
  // leaves xterm plain. clean_environment drops TERM and NO_COLOR, so the rows alone decide.
  const std::vector<Row> rows{
      {{"TERM=xterm"}, "", true},
      {{"TERM=xterm", "NO_COLOR=1"}, "", false},
      {{"TERM=xterm", "NO_COLOR="}, "", true},
      {{"TERM=dumb"}, "", false},
      {{"TERM=dumb"}, "--color always", true},
      {{"TERM=xterm"}, "--color=never", false},
  };
  for (const Row& row : rows) {
    const std::string shown = run_in_terminal(row.variables, row.arguments);
    CHECK_EQ(shown.find(kGreenOk) != std::string::npos, row.coloured, "{} {}: {}",
             fmt::join(row.variables, " "), row.arguments, runner::quoted(shown));
    // The first check looks for the green "ok" alone. This one catches other escape sequences, so
    // an uncoloured row must be free of them altogether.
    CHECK_EQ(shown.find("\x1b[") != std::string::npos, row.coloured, "any escape, {} {}",
             fmt::join(row.variables, " "), row.arguments);
  }
  // Through a pipe only --color always colours.
  const SuiteOutcome piped =
      run_suite({.arguments = {"--color", "always", "--exact", "sentinel_equal_no_emit"},
                 .plan = quiet_hook(),
                 .format = ReportFormat::pretty});
  CHECK_MSG(piped.out.find(kGreenOk) != std::string::npos, "coloured through a pipe: {}",
            runner::quoted(piped.out));
}

// ---------------------------------------------------------------------------
// Listing for tools

UNIT_TEST(list_in_json_gives_each_case_with_its_place_then_the_count) {
  const SuiteOutcome run = run_suite({.arguments = {"--list"}, .plan = quiet_hook()});
  CHECK_EQ(run.status.describe(), exited(0), "status; {}", describe(run));
  const auto lines = lines_of(run.out);
  CHECK_EQ(lines.size(), case_names().size() + 1, "a line per case and the count: {}", run.out);
  std::vector<std::string> names;
  std::set<int> places;
  // The last line is the count and not a case. Writing the bound as at + 1 < size keeps the loop
  // from wrapping round when there are no lines.
  for (std::size_t at = 0; at + 1 < lines.size(); ++at) {
    const json event = json::parse(lines[at], nullptr, false);
    CHECK_MSG(event.is_object() && event.value("type", "") == "test" &&
                  event.value("event", "") == "listed" &&
                  event.value("file", "") == "tests/version_changelog.cpp",
              "a listed case: {}", lines[at]);
    names.push_back(event.value("name", ""));
    places.insert(event.value("line", 0));
  }
  CHECK_EQ(names, case_names(), "the names in the registry's order");
  // A set drops duplicates, so equal sizes mean that no two cases share a line. It is sorted too,
  // so its first element is the smallest, and an event without a line number would show up as 0.
  CHECK_MSG(places.size() == names.size() && *places.begin() > 0,
            "each case on a line of its own: {}", fmt::join(places, ", "));
  // The line is compared as text, so the order of its keys matters as well. The doubled braces are
  // how fmt writes a single one.
  CHECK_EQ(
      lines.back(),
      fmt::format(R"({{"type":"suite","event":"listed","test_count":{}}})", case_names().size()),
      "the count");
  CHECK_EQ(run.invocations.size(), std::size_t{0}, "no kiv ran");
  CHECK_EQ(run.err, "", "nothing on stderr: a listing judges no kiv");
}

// ---------------------------------------------------------------------------
// --fail-fast, --repeat, --shuffle

UNIT_TEST(fail_fast_starts_no_case_after_the_first_failure) {
  // One thread means that no other case is under way when the first one fails, so the counts below
  // can be exact.
  const SuiteOutcome run =
      run_suite({.arguments = {"--fail-fast", "--test-threads", "1"}, .plan = quiet_hook()});
  CHECK_EQ(run.status.describe(), exited(1), "status; {}", describe(run));
  const auto& order = run.report.finish_order;
  const auto first_failure = std::find_if(order.begin(), order.end(), [&](const std::string& name) {
    return run.report.verdicts.at(name).event == "failed";
  });
  CHECK_MSG(first_failure != order.end(), "a case failed; {}", describe(run));
  // The failure's position plus one is the number of cases that ran: a first failure at index 3
  // means four ran, and all the others have to be reported as not run.
  const std::size_t ran = static_cast<std::size_t>(first_failure - order.begin()) + 1;
  CHECK_EQ(cases_with(run.report, "failed").size(), std::size_t{1}, "one failure; {}",
           describe(run));
  CHECK_EQ(cases_with(run.report, "not_run").size(), case_names().size() - ran,
           "the rest not run; {}", describe(run));
  CHECK_EQ(run.report.closing.value_or(json()).value("not_run", std::size_t{0}),
           case_names().size() - ran, "the closing event counts them");
  // A case may start kiv more than once, so the invocations are not counted directly. Each case
  // has its own QRX_HOME, and the number of different homes is the number of cases that really ran
  // kiv.
  std::set<std::string> homes;
  for (const auto& invocation : run.invocations) {
    homes.insert(invocation.at("env").value("QRX_HOME", ""));
  }
  CHECK_EQ(homes.size(), ran, "kiv ran only for the cases that ran");
}

UNIT_TEST(repeat_reports_a_case_that_passes_and_fails_by_turns_as_flaky) {
  // A double that fails every other run: a toggle file outside the test
  // homes flips x -> y -> x on each run, and the run fails on y.
  const auto scratch = testkit::scratch_dir("flaky-");
  const std::string toggle = (scratch.path() / "toggle").string();
  platform::write_file(toggle, "x");
  Plan flaky = quiet_hook();
  // Each only_if governs the step just before it. Starting from x, the steps write z, skip the
  // second, write y and exit with 1. Starting from y, they write x, skip the third and end
  // normally. The detour through z is needed: if the first step wrote y directly, the second would
  // turn it back to x in the same run.
  flaky.write_file(toggle, "z")
      .only_if(toggle, "x")
      .write_file(toggle, "x")
      .only_if(toggle, "y")
      .write_file(toggle, "y")
      .only_if(toggle, "z")
      .exit_now(1)
      .only_if(toggle, "y");
  const std::string name = "sentinel_equal_no_emit";
  const SuiteOutcome run =
      run_suite({.arguments = {"--repeat", "4", "--exact", name}, .plan = flaky});
  CHECK_EQ(run.status.describe(), exited(1), "a flaky case fails the run; {}", describe(run));
  CHECK_EQ(run.invocations.size(), std::size_t{4}, "four runs of kiv");
  const json closing = run.report.closing.value_or(json());
  // The toggle starts at x, so the four runs go fail, pass, fail, pass, which gives two of each.
  CHECK_EQ(closing.value("passed", 0), 2, "passed runs: {}", closing.dump());
  CHECK_EQ(closing.value("failed", 0), 2, "failed runs: {}", closing.dump());
  // nlohmann::json keeps the keys of an object sorted, so dump() gives name, passed and runs in
  // this order and the text can be compared whole.
  CHECK_EQ(closing.value("flaky", json()).dump(),
           fmt::format(R"([{{"name":"{}","passed":2,"runs":4}}])", name), "flaky in the closing");

  // The failing half of the cycle has to come first again for the second suite run, so the
  // starting state is written afresh and does not rest on how the last run ended.
  platform::write_file(toggle, "x");
  const SuiteOutcome pretty = run_suite({.arguments = {"--repeat", "4", "--exact", name},
                                         .plan = flaky,
                                         .format = ReportFormat::pretty});
  CHECK_MSG(pretty.out.find(fmt::format("\nflaky:\n    {} (passed 2 of 4 runs)\n\ntest result: "
                                        "FAILED.",
                                        name)) != std::string::npos,
            "the flaky section before the closing line: {}", pretty.out);

  // A steady case repeated is not flaky, and each round runs it.
  const SuiteOutcome steady =
      run_suite({.arguments = {"--repeat", "3", "--exact", name}, .plan = quiet_hook()});
  CHECK_EQ(steady.status.describe(), exited(0), "status; {}", describe(steady));
  CHECK_EQ(steady.invocations.size(), std::size_t{3}, "three runs of kiv");
  // The key must be absent, not present with an empty list, when no case is flaky.
  CHECK_MSG(!steady.report.closing.value_or(json()).contains("flaky"), "no flaky cases: {}",
            steady.out);
}

// The JSON events of `name` whose event is `event`, in the order they came.
std::vector<json> events_of(const std::string& report, const std::string& name,
                            std::string_view event) {
  std::vector<json> found;
  for (const auto& line : lines_of(report)) {
    const json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("name", "") == name &&
        parsed.value("event", "") == event)
      found.push_back(parsed);
  }
  return found;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  // The search moves on by one character after each hit, so overlapping matches are counted too:
  // "aa" is found twice in "aaa". The phrases counted in these tests cannot overlap themselves, so
  // for them this is the plain number of appearances.
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

UNIT_TEST(repeat_reports_three_failures_of_a_case_in_full_and_counts_the_rest) {
  const std::string name = "sentinel_equal_no_emit";
  const std::vector<std::string> arguments = {"--repeat",       "20", "--exact", name,
                                              "--test-threads", "1"};
  const std::string counted =
      "failed again (only the first 3 failures of a case are reported "
      "in full; the closing report counts the rest)";
  const SuiteOutcome run =
      run_suite({.arguments = arguments, .plan = quiet_hook().exit_now(1), .junit = true});
  CHECK_EQ(run.status.describe(), exited(1), "status; {}", describe(run));
  CHECK_EQ(run.invocations.size(), std::size_t{20}, "every round ran kiv");
  const std::vector<json> failed = events_of(run.out, name, "failed");
  CHECK_EQ(failed.size(), std::size_t{20}, "a failed event each round: {}", run.out);
  for (std::size_t round = 0; round < failed.size(); ++round) {
    const std::string report = failed[round].value("stdout", "");
    // Rounds are numbered from 0 here. Rounds 0, 1 and 2 must carry a full report and rounds 3 to
    // 19 the short sentence, and comparing two booleans checks both halves in one line.
    CHECK_EQ(report == counted, round >= 3, "round {}: full report only for the first three: {}",
             round + 1, report);
  }
  const json closing = run.report.closing.value_or(json());
  CHECK_EQ(closing.value("failed", 0), 20, "every round counted: {}", closing.dump());
  // Of 20 failures three are reported in full, which leaves 17 to be counted. JUnit below must
  // hold all 20 failures, with the short message on the same 17.
  CHECK_EQ(closing.value("counted_failures", json()).dump(),
           fmt::format(R"([{{"count":17,"name":"{}"}}])", name), "the count in the closing");
  CHECK_EQ(occurrences(run.junit, "<failure "), std::size_t{20}, "a JUnit failure each round");
  CHECK_EQ(occurrences(run.junit, "message=\"" + counted + "\""), std::size_t{17},
           "JUnit agrees with JSON: {}", run.junit.substr(0, 4000));

  for (const ReportFormat format : {ReportFormat::pretty, ReportFormat::terse}) {
    const SuiteOutcome text =
        run_suite({.arguments = arguments, .plan = quiet_hook().exit_now(1), .format = format});
    // Four headings are expected for the one case: three above full reports and one above the line
    // that counts the rest. A text report with a heading for each round would have twenty.
    CHECK_EQ(occurrences(text.out, "\n---- " + name + " ----\n"), std::size_t{4},
             "three full reports and the count: {}", text.out);
    CHECK_MSG(text.out.find("\n---- " + name +
                            " ----\n… failed 17 more times (only the first 3 failures of a "
                            "case are reported in full)\n\nfailures:\n") != std::string::npos,
              "the count after the full reports: {}", text.out);
    CHECK_MSG(text.out.ends_with("\n0 passed, 20 failed, 0 skipped\n"),
              "the closing line counts every round: {}", text.out);
  }
}

// --fail-fast under --repeat 50 with `threads` worker threads.
void check_fail_fast_under_repeat(const char* threads) {
  const SuiteOutcome run =
      run_suite({.arguments = {"--fail-fast", "--repeat", "50", "--test-threads", threads},
                 .plan = quiet_hook(),
                 .junit = true});
  CHECK_EQ(run.status.describe(), exited(1), "status with {} threads; {}", threads, describe(run));
  std::size_t finished = 0;
  std::map<std::string, std::size_t> not_run;
  for (const auto& line : lines_of(run.out)) {
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object() || event.value("type", "") != "test")
      continue;
    // A test event is either the start of a round, the notice that a case was not run, or a
    // result. Everything but the first two counts as a finished round, whether it passed or
    // failed.
    if (event.value("event", "") == "not_run")
      ++not_run[event.value("name", "")];
    else if (event.value("event", "") != "started")
      ++finished;
  }
  // The first failure stops a run of 50 rounds long before its end, so every case still has rounds
  // to come and must be named as not run.
  CHECK_EQ(not_run.size(), case_names().size(), "every case was left in a later round");
  for (const auto& [name, count] : not_run)
    CHECK_EQ(count, std::size_t{1}, "{} said not run once", name);
  // With several threads, cases already under way may still finish after the first failure, so the
  // number is worked out from what finished. With 10 cases and 3 finished rounds, for example, 10
  // * 50 - 3 = 497 must be reported as left.
  CHECK_EQ(run.report.closing.value_or(json()).value("not_run", std::size_t{0}),
           case_names().size() * 50 - finished, "the closing event counts every round left");
  CHECK_EQ(occurrences(run.junit, "<testcase "), finished, "JUnit holds the rounds that ran");
}

UNIT_TEST(fail_fast_under_repeat_says_each_case_not_run_once_and_counts_the_rounds) {
  for (const char* threads : {"1", "4"}) check_fail_fast_under_repeat(threads);
}

// The block reference of the source tree, so that a run against the real kiv notes nothing.
std::string source_reference() {
  // The path is relative, so the file is found only when the test runs from the directory that
  // holds it. If it cannot be read the result is empty text, which would not match the real kiv's
  // block.
  return platform::read_file(std::string(testkit::kBlockReferencePath)).value_or("");
}

UNIT_TEST(shuffle_says_its_seed_and_the_seed_replays_the_order) {
  // One thread makes the order in which cases finish the same as the order in which they start,
  // and that is the order the seed has to fix.
  const SuiteRequest request{.arguments = {"--shuffle", "--seed", "7", "--test-threads", "1"},
                             .kiv = KivBinary::real_kiv,
                             .reference = source_reference()};
  const SuiteOutcome first = run_suite(request);
  const SuiteOutcome second = run_suite(request);
  CHECK_EQ(first.err,
           kiv_under_test_lines(first) + "shuffled order: --shuffle --seed 7 replays it\n",
           "stderr");
  CHECK_EQ(first.report.finish_order.size(), case_names().size(), "every case ran");
  CHECK_EQ(first.report.finish_order, second.report.finish_order, "the same seed, the same order");
  // Two runs in the registry's order would also agree with each other, so the order must be shown
  // to differ from it as well.
  CHECK_MSG(first.report.finish_order != case_names(), "the order is shuffled: {}",
            fmt::join(first.report.finish_order, " "));
  CHECK_EQ(start_event(first.out).value("seed", ""), "7", "the seed in the start event");
  SuiteRequest another_seed = request;
  // Index 2 is the value after "--seed" in the request above. Adding an argument in front of it
  // would mean changing this index too.
  another_seed.arguments[2] = "8";
  const SuiteOutcome other = run_suite(another_seed);
  CHECK_MSG(other.report.finish_order != first.report.finish_order, "another seed, another order");
}

// What each kiv run of `run` was asked, in the order they ran.
std::vector<std::string> kiv_runs_of(const SuiteOutcome& run) {
  std::vector<std::string> asked;
  // Arguments and input are joined as text, so two runs match only if each kiv was asked the same
  // thing at the same position. Details that differ by nature, such as the test home in the
  // environment, are left out.
  for (const auto& invocation : run.invocations)
    asked.push_back(invocation.value("args", json()).dump() +
                    invocation.value("input", json()).dump());
  return asked;
}

UNIT_TEST(a_seed_replays_the_same_kiv_runs_in_the_same_order_at_any_thread_count) {
  const auto run_with = [](const char* threads) {
    return run_suite({.arguments = {"--shuffle", "--seed", "5", "--test-threads", threads},
                      .plan = recording_hook()});
  };
  const SuiteOutcome one = run_with("1");
  CHECK_EQ(one.report.finish_order.size(), case_names().size(), "every case ran; {}",
           describe(one));
  for (const char* threads : {"8", "3", "16"}) {
    // Each thread count is compared with the single-threaded run, which defines the right order.
    // Both what the report says and what the double recorded have to match, so merely printing the
    // results in seed order would not pass.
    const SuiteOutcome many = run_with(threads);
    CHECK_EQ(many.report.finish_order, one.report.finish_order,
             "cases finish in the seed's order with {} threads", threads);
    CHECK_EQ(kiv_runs_of(many), kiv_runs_of(one), "kiv runs in the same order with {} threads",
             threads);
  }
}

// ---------------------------------------------------------------------------
// None of the new options: the report as it always was

UNIT_TEST(a_plain_passing_run_prints_what_it_always_printed) {
  const SuiteOutcome run = run_suite({.kiv = KivBinary::real_kiv,
                                      .reference = source_reference(),
                                      .format = ReportFormat::pretty});
  CHECK_EQ(run.status.describe(), exited(0), "status; {}", describe(run));
  const std::size_t cases = case_names().size();
  const std::string running = fmt::format("\nrunning {} tests\n", cases);
  std::string expected = running;
  // Two lines come before the cases and three after them, so 10 cases would give 15 lines. The
  // check must hold before the next step, which takes the case lines by position.
  std::vector<std::string> lines = lines_of(run.out);
  // An empty line and "running N tests", a line per case, then the closing three.
  CHECK_EQ(lines.size(), cases + 5, "nothing else: {}", run.out);
  std::vector<std::string> case_lines(lines.begin() + 2, lines.begin() + 2 + cases);
  // Cases can finish in any order when they run in parallel, so their lines are sorted before the
  // comparison. The expected side is not sorted: it follows case_names(), which therefore has to
  // be in alphabetical order.
  std::sort(case_lines.begin(), case_lines.end());
  for (const auto& name : case_names()) expected += "test " + name + " ... ok\n";
  std::string got = running;
  for (const auto& line : case_lines) got += line + "\n";
  CHECK_EQ(got, expected, "the case lines");
  const std::string closing = run.out.substr(run.out.rfind("\ntest result: "));
  // The time taken changes from run to run, so the text before it and the text after it are
  // checked separately.
  CHECK_MSG(closing.starts_with("\ntest result: ok. 0 ignored; 0 filtered out; finished in ") &&
                closing.ends_with(fmt::format("s\n{} passed, 0 failed, 0 skipped\n", cases)),
            "the closing lines: {}", closing);
  CHECK_EQ(run.err, kiv_under_test_lines(run), "only the kiv line on stderr");
}

}  // namespace
