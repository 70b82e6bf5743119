#include "runner/options.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "platform/process_start.h"
#include "runner/time_limit_words.h"

namespace runner {
namespace {

// Used when the program gives no examples of its own.
std::string generic_examples(std::string_view name) {
  constexpr std::pair<std::string_view, std::string_view> kExamples[] = {
      {"", "run every case"},
      {" parse", "cases whose name contains \"parse\""},
      {" --exact NAME", "exactly the case NAME"},
      {" --skip slow", "every case but those whose name contains \"slow\""},
      {" --list", "list the cases, run none"},
      {" --format json", "one JSON event per line"},
      {" --junit report.xml", "also write a JUnit XML report"},
      {" --timeout 30", "stop a child process a case starts after 30 s"},
  };
  std::string lines;
  for (const auto& [arguments, what] : kExamples) {
    // The outer format pads the command to the name's length plus 20 so that the explanations line
    // up. The longest argument, " --junit report.xml", has 19 characters; a longer example needs a
    // wider column.
    lines +=
        fmt::format("  {:<{}} {}\n", fmt::format("{}{}", name, arguments), name.size() + 20, what);
  }
  return lines;
}

constexpr std::string_view kExitStatus =
    "Exit status: 0 when every case that ran passed, 1 when any failed, 2 for a usage error,\n"
    "4 when no case matched (--no-tests=pass: 0), 128+N when stopped by signal N (Ctrl-C: 130).";

// The variables the runner itself reads, after the program's own.
constexpr std::string_view kRunnerEnvironment =
    "  NO_COLOR                     set and not empty: no colour under --color auto\n"
    "  TERM                         \"dumb\": no colour under --color auto\n";

// Joins the program's texts and the runner's own without adding line ends after the program's. Its
// environment notes, when not empty, must end in a newline, or NO_COLOR would continue their last
// line.
std::string help_footer(const ProgramInfo& program, std::string_view name) {
  std::string footer = "\nExamples:\n";
  footer += program.examples.empty() ? generic_examples(name) : program.examples;
  footer += "\nEnvironment:\n" + program.environment;
  footer += kRunnerEnvironment;
  footer += "\n";
  footer += kExitStatus;
  return footer;
}

// An empty name means that there is no variable, and a variable set to the empty string counts as
// unset.
bool variable_set(const std::string& name) {
  if (name.empty())
    return false;
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0';
}

// As many workers as the cases can keep busy: one per CPU, or one for cases
// that take turns (more would only start cases that wait).
unsigned default_threads(const ProgramInfo& program) {
  if (program.cases == CaseOverlap::in_turns)
    return 1;
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

// Short, readable complaints instead of CLI11's range text (which spells
// out the largest double in some three hundred digits): "expected WHAT, got
// 'TEXT'" whenever `accepts` refuses the text.
CLI::Validator expecting(std::string what, std::function<bool(const std::string&)> accepts) {
  // CLI11 takes an empty result as acceptance and other text as the complaint, which reaches the
  // user through error.what(). The empty second argument is the validator's description, which
  // CLI11 would otherwise show in --help.
  return CLI::Validator(
      [what = std::move(what), accepts = std::move(accepts)](const std::string& text) {
        return accepts(text) ? std::string() : fmt::format("expected {}, got '{}'", what, text);
      },
      "");
}

// `text` as a whole number, all of it, or none.
std::optional<std::uint64_t> whole_number_in(const std::string& text) {
  // from_chars skips no blanks and takes no sign for an unsigned value, so " 3" and "-1" are
  // refused. 18446744073709551616, one more than 64 bits hold, comes back as an out-of-range error
  // rather than wrapped round.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Success alone is not enough: for "3x" the value is 3 and `end` points at the x.
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// `text` as a finite number of seconds, or none.
std::optional<double> seconds_in(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // For an empty text `end` already points at the terminator, so emptiness needs its own test.
  // strtod also reads "inf" and "nan", and turns 1e999 into infinity; isfinite refuses these.
  if (text.empty() || *end != '\0' || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Accepts the whole numbers from `low` to `high`.
CLI::Validator whole_number_from(std::uint64_t low, std::uint64_t high) {
  return expecting(fmt::format("a whole number from {} to {}", low, high),
                   [low, high](const std::string& text) {
                     const auto value = whole_number_in(text);
                     return value && *value >= low && *value <= high;
                   });
}

// Accepts the numbers of seconds that `in_range` holds; `what` names them.
CLI::Validator seconds_where(std::string what, bool (*in_range)(double)) {
  return expecting(std::move(what), [in_range](const std::string& text) {
    const auto value = seconds_in(text);
    return value && in_range(*value);
  });
}

const CLI::Validator kThreadCount = whole_number_from(1, 4096);
const CLI::Validator kRepeatCount = whole_number_from(1, 100000);
const CLI::Validator kSeed = whole_number_from(0, std::numeric_limits<std::uint64_t>::max());

// A number of seconds as help and hints write it: "2", "0.3".
std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

constexpr double kLongestTimeLimit =
    std::chrono::duration<double>(platform::ChildLimits::kLongestTimeLimit).count();
constexpr double kLongestGrace =
    std::chrono::duration<double>(platform::ChildLimits::kLongestGrace).count();

const CLI::Validator kSeconds =
    seconds_where("a number of seconds above 0 (e.g. 30 or 0.5)",
                  [](double seconds) { return seconds > 0 && seconds <= kLongestTimeLimit; });
const CLI::Validator kGraceSeconds =
    seconds_where(fmt::format("a number of seconds from 0 to {:g}", kLongestGrace),
                  [](double seconds) { return seconds >= 0 && seconds <= kLongestGrace; });

// A seed nobody chose: printed with the run, so its order can be replayed.
std::uint64_t random_seed() {
  std::random_device source;
  // The first factor fills the upper 32 bits and the second draw the lower. The cast must come
  // before the shift, as shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

// Rounds up, so a positive time never becomes 0 ms: 0.0001 s is 0.1 ms and gives 1, while 1.5 s
// gives 1500. The cast needs a bounded input, which kSeconds and kGraceSeconds see to.
std::chrono::milliseconds milliseconds_of(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// Compares case-sensitively. Without `exact` an empty pattern is found in every name; with it,
// just an empty name matches.
bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

// What the command line gave: the options CLI11 fills in directly, and the
// texts and flags that options_from turns into the rest.
struct GivenOptions {
  Options options;
  bool only_ignored = false;
  bool include_ignored = false;
  std::string format = "pretty";
  std::optional<double> timeout;
  std::optional<double> output_grace;  // none: ChildLimits' default
  std::string no_tests = "fail";
  std::string colour = "auto";
  bool shuffle = false;
  // Optional because 0 is a valid seed; empty with --shuffle means that one is drawn.
  std::optional<std::uint64_t> seed;
};

// Which cases run: name filters, --exact, --skip and --list.
void add_selection_options(CLI::App& app, GivenOptions& given) {
  app.add_option("FILTER", given.options.filters,
                 "Run only cases whose name contains any FILTER (whole name with --exact)");
  app.add_flag("--exact", given.options.exact,
               "Filters and --skip patterns must match whole names, e.g. --exact NAME");
  // Without allow_extra_args(false) a vector option would go on taking words: `--skip x filter`
  // would skip both. With it, x is the pattern and filter a FILTER, while a repeated --skip still
  // appends.
  app.add_option("--skip", given.options.skip,
                 "Skip cases whose name contains PATTERN (repeatable), e.g. --skip remind")
      ->type_name("PATTERN")
      ->allow_extra_args(false);
  app.add_flag("--list", given.options.list,
               "List the selected cases as 'NAME: test'; run none, e.g. --list remind");
}

// How the cases run: threads, and whether their diagnostics are captured.
void add_execution_options(CLI::App& app, GivenOptions& given, const ProgramInfo& program) {
  app.add_option("--test-threads", given.options.threads,
                 program.cases == CaseOverlap::in_turns
                     ? "Worker threads (default: 1, as the cases take turns), e.g. --test-threads 2"
                     : "Worker threads (default: the number of CPUs), e.g. --test-threads 1")
      ->check(kThreadCount)
      ->type_name("N");
  app.add_flag("--nocapture", given.options.nocapture,
               "Print each case's diagnostics as they come instead of capturing them, e.g. "
               "--nocapture block");
}

// The cases marked ignored: only them, or them as well.
void add_ignored_options(CLI::App& app, GivenOptions& given) {
  // The pointer is kept for excludes() below. CLI11 applies an exclusion both ways, so the two
  // flags are refused together in either order and options_from never sees both set.
  auto* ignored = app.add_flag("--ignored", given.only_ignored,
                               "Run only the cases marked ignored, e.g. --ignored --nocapture");
  app.add_flag("--include-ignored", given.include_ignored,
               "Run ignored cases as well, e.g. --include-ignored")
      ->excludes(ignored);
}

// Where the report goes: its format on standard output, and a JUnit file.
void add_report_options(CLI::App& app, GivenOptions& given) {
  // options_from tests for json and terse and takes the rest as pretty, so a new format has to be
  // added there as well as to this list.
  app.add_option("--format", given.format,
                 "Output format: pretty, terse or json (one event a line), e.g. --format json")
      ->check(CLI::IsMember({"pretty", "terse", "json"}).description(""))
      ->type_name("FORMAT");
  app.add_option("--junit", given.options.junit_path,
                 "Also write a JUnit XML report to FILE, e.g. --junit results.xml")
      ->type_name("FILE");
}

// The limits of the child processes that cases start.
void add_child_limit_options(CLI::App& app, GivenOptions& given) {
  app.add_option(
         "--timeout", given.timeout,
         "Stop a child process a case starts once it has run SECONDS (" +
             time_limit_help_words(platform::time_limit_stop(),
                                   seconds_text(platform::ChildLimits::kDefaultKillGrace) + " s") +
             "; default: no limit), e.g. --timeout 30")
      ->check(kSeconds)
      ->type_name("SECONDS");
  app.add_option("--output-grace", given.output_grace,
                 fmt::format("After a child process has exited, how long to keep reading output "
                             "that processes it started hold open (default: {}), e.g. "
                             "--output-grace 2",
                             seconds_text(platform::ChildLimits::kDefaultOutputGrace)))
      ->check(kGraceSeconds)
      ->type_name("SECONDS");
}

// What the end of a run says: of an empty selection, of a failure's
// diagnosis, in colour or not.
void add_verdict_options(CLI::App& app, GivenOptions& given, const ProgramInfo& program) {
  app.add_option("--no-tests", given.no_tests,
                 "When no case matches the selection: fail (default: exit status 4, naming the "
                 "cases it was probably meant as) or pass (also warn: say so, exit 0), e.g. "
                 "--no-tests=pass")
      ->check(CLI::IsMember({"fail", "pass", "warn"}).description(""))
      ->type_name("ACTION");
  const std::string diagnose_help =
      "When a case fails, also show what it recorded for diagnosis and keep its files" +
      (program.diagnose_variable.empty()
           ? std::string()
           : " (also on when " + program.diagnose_variable + " is set)") +
      ", e.g. --diagnose";
  app.add_flag("--diagnose", given.options.diagnose, diagnose_help);
  app.add_option("--color", given.colour,
                 "Colour the pretty format: auto (a terminal, NO_COLOR unset, TERM not dumb), "
                 "always or never, e.g. --color never")
      ->check(CLI::IsMember({"auto", "always", "never"}).description(""))
      ->type_name("WHEN");
}

// How often and in which order the cases start: --fail-fast, --repeat,
// --shuffle and its --seed.
void add_order_options(CLI::App& app, GivenOptions& given) {
  app.add_flag("--fail-fast", given.options.fail_fast,
               "Start no case after the first failure; the rest are reported as not run, e.g. "
               "--fail-fast");
  app.add_option("--repeat", given.options.repeat,
                 "Run the selection N times; a case that both passes and fails is reported as "
                 "flaky and fails the run; the first 3 failures of a case are reported in full, "
                 "later ones counted, e.g. --repeat 20")
      ->check(kRepeatCount)
      ->type_name("N");
  auto* shuffle = app.add_flag(
      "--shuffle", given.shuffle,
      "Run the cases in a shuffled order; the seed is printed on stderr, e.g. --shuffle");
  // needs() makes --seed without --shuffle a usage error; options_from would otherwise ignore the
  // seed, as it reads it only when shuffling.
  app.add_option("--seed", given.seed,
                 "The seed of --shuffle, to replay an order (with --test-threads 1 exactly), "
                 "e.g. --shuffle --seed 42")
      ->check(kSeed)
      ->needs(shuffle)
      ->type_name("N");
}

// Every option, in the order --help lists them.
void declare_options(CLI::App& app, GivenOptions& given, const ProgramInfo& program,
                     std::string_view name) {
  if (!program.version.empty())
    app.set_version_flag("--version", fmt::format("{} {}", name, program.version),
                         "Print the program's name and version, then exit, e.g. --version");
  add_selection_options(app, given);
  add_execution_options(app, given, program);
  add_ignored_options(app, given);
  add_report_options(app, given);
  add_child_limit_options(app, given);
  add_verdict_options(app, given, program);
  add_order_options(app, given);
}

// The options of a parsed command line, its texts turned into their values
// and the program's diagnose variable read.
Options options_from(GivenOptions given, const ProgramInfo& program) {
  Options options = std::move(given.options);
  options.format = given.format == "json"    ? OutputFormat::json
                   : given.format == "terse" ? OutputFormat::terse
                                             : OutputFormat::pretty;
  if (given.timeout)
    options.child_limits.time_limit = milliseconds_of(*given.timeout);
  if (given.output_grace)
    options.child_limits.output_grace = milliseconds_of(*given.output_grace);
  // "pass" and "warn" both say so and succeed.
  options.no_tests = given.no_tests == "fail" ? NoTests::fail : NoTests::warn;
  options.diagnose = options.diagnose || variable_set(program.diagnose_variable);
  options.colour = given.colour == "always"  ? ColourChoice::always
                   : given.colour == "never" ? ColourChoice::never
                                             : ColourChoice::automatic;
  if (given.shuffle)
    options.shuffle_seed = given.seed ? *given.seed : random_seed();
  if (given.only_ignored)
    options.ignored = IgnoredCases::only;
  if (given.include_ignored)
    options.ignored = IgnoredCases::include;
  return options;
}

}  // namespace

std::string program_name(const ProgramInfo& program, int argc, const char* const* argv) {
  if (!program.name.empty())
    return program.name;
  // The program's own name, not the path it was started by: short and readable.
  return platform::program_file_name(argc > 0 && argv[0] != nullptr ? argv[0] : "tests");
}

ParsedCommandLine parse_command_line(int argc, const char* const* argv, const ProgramInfo& program,
                                     std::ostream& out, std::ostream& err) {
  const std::string name = program_name(program, argc, argv);
  GivenOptions given;
  given.options.threads = default_threads(program);
  CLI::App app{"Runs the registered test cases and reports each as passed or failed.", name};
  app.footer(help_footer(program, name));
  declare_options(app, given, program, name);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n';
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& error) {
    err << name << ": " << error.what() << "\nUsage: " << name << " [OPTIONS] [FILTER...]\nRun '"
        << name << " --help' for the options.\n";
    return {std::nullopt, 2};
  }
  return {options_from(std::move(given), program), 0};
}

// Names are judged before the ignored marks: a case that is not selected, or is skipped, is
// filtered out whatever its marks are. --skip wins over a filter: with `alpha --skip one`,
// alpha_one is left out and alpha_two runs.
Disposition disposition_of(const TestDescriptor& test, const Options& options) {
  const bool selected =
      options.filters.empty() ||
      std::any_of(options.filters.begin(), options.filters.end(),
                  [&](const std::string& f) { return matches(test.name, f, options.exact); });
  const bool skipped =
      std::any_of(options.skip.begin(), options.skip.end(),
                  [&](const std::string& p) { return matches(test.name, p, options.exact); });
  if (!selected || skipped)
    return Disposition::filter_out;

  // Cases that are only built, never run, count as ignored.
  const bool not_runnable = test.compile_only || test.build_only;
  // Under `only`, the mark is tested before not_runnable: an unmarked compile-only case is
  // filtered out, a marked one is ignored.
  switch (options.ignored) {
    case IgnoredCases::skip:
      return test.ignored || not_runnable ? Disposition::ignore : Disposition::run;
    case IgnoredCases::only:
      if (!test.ignored)
        return Disposition::filter_out;
      return not_runnable ? Disposition::ignore : Disposition::run;
    case IgnoredCases::include:
      return not_runnable ? Disposition::ignore : Disposition::run;
  }
  // Reached only with a value outside the three enumerators; a new enumerator without its own case
  // would end here and run even cases that are only built.
  return Disposition::run;
}

}  // namespace runner
