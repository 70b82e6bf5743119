#include "runner/options.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <utility>

#include "platform/process_start.h"
#include "platform/time_limit_help.h"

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
    lines +=
        fmt::format("  {:<{}} {}\n", fmt::format("{}{}", name, arguments), name.size() + 20, what);
  }
  return lines;
}

constexpr std::string_view kExitStatus =
    "Exit status: 0 when every case that ran passed, 1 when any failed, 2 for a usage error,\n"
    "4 when no case matched and --no-tests=fail, 128+N when stopped by signal N (Ctrl-C: 130).";

// The variables the runner itself reads, after the program's own.
constexpr std::string_view kRunnerEnvironment =
    "  NO_COLOR                     set and not empty: no colour under --color auto\n"
    "  TERM                         \"dumb\": no colour under --color auto\n";

std::string help_footer(const ProgramInfo& program, std::string_view name) {
  std::string footer = "\nExamples:\n";
  footer += program.examples.empty() ? generic_examples(name) : program.examples;
  footer += "\nEnvironment:\n" + program.environment;
  footer += kRunnerEnvironment;
  footer += "\n";
  footer += kExitStatus;
  return footer;
}

bool variable_set(const std::string& name) {
  if (name.empty())
    return false;
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0';
}

unsigned default_threads() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

// Short, readable complaints instead of CLI11's range text (which spells
// out the largest double in some three hundred digits).
const CLI::Validator kThreadCount(
    [](const std::string& text) -> std::string {
      unsigned long value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 4096)
        return "expected a whole number from 1 to 4096, got '" + text + "'";
      return "";
    },
    "");

// `text` as a finite number of seconds, or none.
std::optional<double> seconds_in(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value))
    return std::nullopt;
  return value;
}

const CLI::Validator kSeconds(
    [](const std::string& text) -> std::string {
      const auto value = seconds_in(text);
      if (!value || *value <= 0 || *value > 1e6)
        return "expected a number of seconds above 0 (e.g. 30 or 0.5), got '" + text + "'";
      return "";
    },
    "");

const CLI::Validator kGraceSeconds(
    [](const std::string& text) -> std::string {
      const auto value = seconds_in(text);
      if (!value || *value < 0 || *value > 3600)
        return "expected a number of seconds from 0 to 3600, got '" + text + "'";
      return "";
    },
    "");

const CLI::Validator kRepeatCount(
    [](const std::string& text) -> std::string {
      unsigned long value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 100000)
        return "expected a whole number from 1 to 100000, got '" + text + "'";
      return "";
    },
    "");

const CLI::Validator kSeed(
    [](const std::string& text) -> std::string {
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return "expected a whole number from 0 to 18446744073709551615, got '" + text + "'";
      return "";
    },
    "");

// A seed nobody chose: printed with the run, so its order can be replayed.
std::uint64_t random_seed() {
  std::random_device source;
  return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

std::chrono::milliseconds milliseconds_of(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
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
  Options options;
  options.threads = default_threads();
  bool only_ignored = false;
  bool include_ignored = false;

  CLI::App app{"Runs the registered test cases and reports each as passed or failed.", name};
  app.footer(help_footer(program, name));
  app.add_option("FILTER", options.filters,
                 "Run only cases whose name contains any FILTER (whole name with --exact)");
  app.add_flag("--exact", options.exact,
               "Filters and --skip patterns must match whole names, e.g. --exact NAME");
  app.add_option("--skip", options.skip,
                 "Skip cases whose name contains PATTERN (repeatable), e.g. --skip remind")
      ->type_name("PATTERN")
      ->allow_extra_args(false);
  app.add_flag("--list", options.list,
               "List the selected cases as 'NAME: test'; run none, e.g. --list remind");
  app.add_option("--test-threads", options.threads,
                 "Worker threads (default: the number of CPUs), e.g. --test-threads 1")
      ->check(kThreadCount)
      ->type_name("N");
  app.add_flag("--nocapture", options.nocapture,
               "Print each case's diagnostics as they come instead of capturing them, e.g. "
               "--nocapture block");
  auto* ignored = app.add_flag("--ignored", only_ignored,
                               "Run only the cases marked ignored, e.g. --ignored --nocapture");
  app.add_flag("--include-ignored", include_ignored,
               "Run ignored cases as well, e.g. --include-ignored")
      ->excludes(ignored);
  std::string format = "pretty";
  app.add_option("--format", format,
                 "Output format: pretty, terse or json (one event a line), e.g. --format json")
      ->check(CLI::IsMember({"pretty", "terse", "json"}).description(""))
      ->type_name("FORMAT");
  app.add_option("--junit", options.junit_path,
                 "Also write a JUnit XML report to FILE, e.g. --junit results.xml")
      ->type_name("FILE");
  std::optional<double> timeout;
  app.add_option("--timeout", timeout,
                 "Stop a child process a case starts once it has run SECONDS (" +
                     platform::time_limit_help("2 s") + "; default: no limit), e.g. --timeout 30")
      ->check(kSeconds)
      ->type_name("SECONDS");
  double output_grace = 0.3;
  app.add_option("--output-grace", output_grace,
                 "After a child process has exited, how long to keep reading output that "
                 "processes it started hold open (default: 0.3), e.g. --output-grace 2")
      ->check(kGraceSeconds)
      ->type_name("SECONDS");
  std::string no_tests = "warn";
  app.add_option("--no-tests", no_tests,
                 "When no case matches the selection: warn (default) or fail with exit status "
                 "4, e.g. --no-tests=fail")
      ->check(CLI::IsMember({"warn", "fail"}).description(""))
      ->type_name("ACTION");
  const std::string diagnose_help =
      "When a case fails, also show what it recorded for diagnosis and keep its files" +
      (program.diagnose_variable.empty()
           ? std::string()
           : " (also on when " + program.diagnose_variable + " is set)") +
      ", e.g. --diagnose";
  app.add_flag("--diagnose", options.diagnose, diagnose_help);
  std::string colour = "auto";
  app.add_option("--color", colour,
                 "Colour the pretty format: auto (a terminal, NO_COLOR unset, TERM not dumb), "
                 "always or never, e.g. --color never")
      ->check(CLI::IsMember({"auto", "always", "never"}).description(""))
      ->type_name("WHEN");
  app.add_flag("--fail-fast", options.fail_fast,
               "Start no case after the first failure; the rest are reported as not run, e.g. "
               "--fail-fast");
  app.add_option("--repeat", options.repeat,
                 "Run the selection N times; a case that both passes and fails is reported as "
                 "flaky and fails the run; the first 3 failures of a case are reported in full, "
                 "later ones counted, e.g. --repeat 20")
      ->check(kRepeatCount)
      ->type_name("N");
  bool shuffle = false;
  auto* shuffle_flag = app.add_flag(
      "--shuffle", shuffle,
      "Run the cases in a shuffled order; the seed is printed on stderr, e.g. --shuffle");
  std::optional<std::uint64_t> seed;
  app.add_option("--seed", seed,
                 "The seed of --shuffle, to replay an order (with --test-threads 1 exactly), "
                 "e.g. --shuffle --seed 42")
      ->check(kSeed)
      ->needs(shuffle_flag)
      ->type_name("N");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& error) {
    err << name << ": " << error.what() << "\nUsage: " << name << " [OPTIONS] [FILTER...]\nRun '"
        << name << " --help' for the options.\n";
    return {std::nullopt, 2};
  }
  options.format = format == "json"    ? OutputFormat::json
                   : format == "terse" ? OutputFormat::terse
                                       : OutputFormat::pretty;
  if (timeout)
    options.child_limits.time_limit = milliseconds_of(*timeout);
  options.child_limits.output_grace = milliseconds_of(output_grace);
  options.no_tests = no_tests == "fail" ? NoTests::fail : NoTests::warn;
  options.diagnose = options.diagnose || variable_set(program.diagnose_variable);
  options.colour = colour == "always"  ? ColourChoice::always
                   : colour == "never" ? ColourChoice::never
                                       : ColourChoice::automatic;
  if (shuffle)
    options.shuffle_seed = seed ? *seed : random_seed();
  if (only_ignored)
    options.ignored = IgnoredCases::only;
  if (include_ignored)
    options.ignored = IgnoredCases::include;
  return {options, 0};
}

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
  return Disposition::run;
}

}  // namespace runner
