/*
 * Checks how an argument list becomes run options, and how those options decide which cases run.
 * parse() builds an argv and calls the parser with string streams, so that a test sees the
 * options, the exit status and both outputs of one command line. options_of() builds on it for
 * command lines that must be accepted. The tests go from defaults and single flags to usage
 * errors, help and version texts and what a ProgramInfo changes; the last one feeds parsed options
 * into disposition_of.
 */
#include "runner/options.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/environment_lock.h"
#include "testkit/scoped_variable.h"

namespace {

using runner::Disposition;
using runner::IgnoredCases;
using runner::Options;
using runner::OutputFormat;

// One parse of `arguments` (after the program name), with what it printed.
struct Parse {
  runner::ParsedCommandLine parsed;
  std::string out;
  std::string err;
};

// The program name is given as a path so that tests can tell whether messages use only its last
// part, `unit_tests`. With the default ProgramInfo the parser has nothing but this path to take a
// name from.
Parse parse(std::vector<std::string> arguments, const runner::ProgramInfo& program = {}) {
  arguments.insert(arguments.begin(), "/some/dir/unit_tests");
  // These pointers borrow the characters of `arguments`, so they are collected after the insert,
  // which may move the strings, and `arguments` must stay unchanged until the parser returns. No
  // null pointer ends the array: the parser has to go by argc, which counts the program name too,
  // so {"--list"} gives 2.
  std::vector<const char*> argv;
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  std::ostringstream out;
  std::ostringstream err;
  auto parsed =
      runner::parse_command_line(static_cast<int>(argv.size()), argv.data(), program, out, err);
  return {std::move(parsed), out.str(), err.str()};
}

// The options of a command line that must parse.
Options options_of(std::vector<std::string> arguments) {
  auto result = parse(arguments);
  // Compared before the options are taken, so that a rejected command line shows the parser's own
  // message and not merely that options are absent.
  CHECK_EQ(result.err, "", "no complaint about a valid command line");
  return runner::require(std::move(result.parsed.options), "a valid command line parses");
}

// Gives CHECK_EQ words to compare and print instead of an enumerator. They are the same words that
// --format accepts, which the round trip over the format names relies on.
std::string_view format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::pretty:
      return "pretty";
    case OutputFormat::terse:
      return "terse";
    case OutputFormat::json:
      return "json";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator has no case here.
  return "?";
}

UNIT_TEST(options_defaults_run_everything_prettily_on_every_cpu) {
  const Options options = options_of({});
  CHECK(options.filters.empty());
  CHECK(options.skip.empty());
  CHECK(!options.exact);
  CHECK(!options.list);
  CHECK(!options.nocapture);
  CHECK(options.ignored == IgnoredCases::skip);
  CHECK_EQ(format_name(options.format), "pretty", "default format");
  CHECK(!options.junit_path);
  // The standard lets hardware_concurrency() return 0 when the count is unknown; the default must
  // still be one worker then.
  const unsigned cpus = std::thread::hardware_concurrency();
  CHECK_EQ(options.threads, cpus == 0 ? 1u : cpus, "default worker threads");
}

UNIT_TEST(options_parse_each_flag_and_value) {
  CHECK_EQ(options_of({"alpha", "beta"}).filters, (std::vector<std::string>{"alpha", "beta"}),
           "filters");
  CHECK(options_of({"--exact", "alpha"}).exact);
  CHECK_EQ(options_of({"--exact", "alpha"}).filters, std::vector<std::string>{"alpha"},
           "a flag takes no value");
  CHECK_EQ(options_of({"--skip", "x", "--skip", "y"}).skip, (std::vector<std::string>{"x", "y"}),
           "repeated --skip");
  // Were --skip to take everything after it, `skip` would be {x, filter} and `filters` would be
  // empty.
  const Options skip_then_filter = options_of({"--skip", "x", "filter"});
  CHECK_EQ(skip_then_filter.skip, std::vector<std::string>{"x"}, "--skip takes one value");
  CHECK_EQ(skip_then_filter.filters, std::vector<std::string>{"filter"}, "the rest filters");
  CHECK(options_of({"--list"}).list);
  CHECK_EQ(options_of({"--test-threads", "3"}).threads, 3u, "--test-threads");
  CHECK(options_of({"--nocapture"}).nocapture);
  CHECK(options_of({"--ignored"}).ignored == IgnoredCases::only);
  CHECK(options_of({"--include-ignored"}).ignored == IgnoredCases::include);
  // A round trip: the parser turns the word into an enumerator and format_name turns that back
  // into a word, so two formats mixed up in the parser would show.
  for (const std::string name : {"pretty", "terse", "json"}) {
    CHECK_EQ(format_name(options_of({"--format", name}).format), name, "--format {}", name);
  }
  CHECK_EQ(options_of({"--junit", "report.xml"}).junit_path,
           std::optional<std::string>("report.xml"), "--junit");
}

UNIT_TEST(options_run_cases_that_take_turns_on_one_worker_unless_told) {
  // Taking turns changes the default number of workers, not the limit: without a flag it is 1
  // however many CPUs there are, while --test-threads 8 still gives 8.
  const runner::ProgramInfo in_turns{.name = "suite", .cases = runner::CaseOverlap::in_turns};
  // options_of() has no parameter for a program, so this repeats its last step with `in_turns`.
  const auto run_with = [&in_turns](std::vector<std::string> arguments) {
    auto result = parse(std::move(arguments), in_turns);
    return runner::require(std::move(result.parsed.options), "a valid command line parses");
  };
  CHECK_EQ(run_with({}).threads, 1u, "one worker thread by default");
  CHECK_EQ(run_with({"--test-threads", "8"}).threads, 8u, "as many as --test-threads asks");
  const std::string help = parse({"--help"}, in_turns).out;
  // Both halves are needed: the first finds the default that applies, the second makes sure that
  // the text for cases run side by side is not there as well.
  CHECK_MSG(
      help.find("Worker threads (default: 1, as the cases take turns)") != std::string::npos &&
          help.find("the number of CPUs") == std::string::npos,
      "the help gives that default:\n{}", help);
  const std::string generic = parse({"--help"}).out;
  CHECK_MSG(generic.find("Worker threads (default: the number of CPUs)") != std::string::npos,
            "cases side by side: one per CPU:\n{}", generic);
}

UNIT_TEST(options_set_child_limits_and_what_an_empty_selection_does) {
  using std::chrono::milliseconds;
  const Options defaults = options_of({});
  CHECK_MSG(!defaults.child_limits.time_limit, "no time limit by default");
  CHECK_EQ(defaults.child_limits.output_grace.count(), 300, "output grace by default (ms)");
  CHECK_EQ(defaults.child_limits.kill_grace.count(), 2000, "kill grace (ms)");
  CHECK_MSG(defaults.no_tests == runner::NoTests::fail, "an empty selection fails by default");

  // Covers both spellings, a value as the next argument and a value after `=`. Limits are given in
  // seconds and kept in milliseconds, so 1.5 becomes 1500. An output grace of 0 is valid, whereas
  // --timeout 0 is a usage error.
  const Options set = options_of({"--timeout", "1.5", "--output-grace=0", "--no-tests=pass"});
  // A missing limit reads as 0 here, which fails the comparison instead of reading an empty
  // optional.
  CHECK_EQ(set.child_limits.time_limit.value_or(milliseconds(0)).count(), 1500,
           "--timeout 1.5 (ms)");
  CHECK_EQ(set.child_limits.output_grace.count(), 0, "--output-grace 0 (ms)");
  CHECK_MSG(set.no_tests == runner::NoTests::warn, "--no-tests=pass");
  CHECK_MSG(options_of({"--no-tests", "warn"}).no_tests == runner::NoTests::warn,
            "--no-tests warn, the name pass had as the default");
  CHECK_MSG(options_of({"--no-tests", "fail"}).no_tests == runner::NoTests::fail,
            "--no-tests fail, as the default");
  // 0.0001 s is 0.1 ms, which plain truncation would turn into 0.
  CHECK_EQ(
      options_of({"--timeout", "0.0001"}).child_limits.time_limit.value_or(milliseconds(0)).count(),
      1, "a tiny limit rounds up, never to none");
}

UNIT_TEST(options_choose_colour_stopping_repeats_and_a_shuffled_order) {
  using runner::ColourChoice;
  const Options defaults = options_of({});
  CHECK_MSG(defaults.colour == ColourChoice::automatic, "colour is automatic by default");
  CHECK_MSG(!defaults.fail_fast, "no --fail-fast by default");
  CHECK_EQ(defaults.repeat, 1u, "one round by default");
  // An empty seed is what stands for "not shuffled"; there is no separate flag in the options.
  CHECK_MSG(!defaults.shuffle_seed, "the registry's order by default");

  const struct {
    std::vector<std::string> arguments;
    ColourChoice colour;
  } colours[] = {{{"--color", "always"}, ColourChoice::always},
                 {{"--color=never"}, ColourChoice::never},
                 {{"--color", "auto"}, ColourChoice::automatic}};
  for (const auto& row : colours) {
    CHECK_MSG(options_of(row.arguments).colour == row.colour, "colour of {}",
              fmt::join(row.arguments, " "));
  }
  CHECK(options_of({"--fail-fast"}).fail_fast);
  CHECK_EQ(options_of({"--repeat", "7"}).repeat, 7u, "--repeat 7");
  // This is 2^64 - 1, the most a std::uint64_t holds. One more is among the usage errors below.
  CHECK_EQ(options_of({"--shuffle", "--seed", "18446744073709551615"}).shuffle_seed,
           std::optional<std::uint64_t>(18446744073709551615u), "the largest seed");
  // Seed 0 must stay distinct from no seed, so the comparison is with an optional that holds 0.
  CHECK_EQ(options_of({"--shuffle", "--seed=0"}).shuffle_seed, std::optional<std::uint64_t>(0),
           "seed 0");
  // Only its presence can be checked, as the number is not known beforehand.
  CHECK_MSG(options_of({"--shuffle"}).shuffle_seed.has_value(), "--shuffle alone draws a seed");
}

UNIT_TEST(options_usage_errors_exit_2_with_usage_on_stderr) {
  // The rows cover values that are missing, malformed, out of range or not among the accepted
  // words, and flags that do not go together: --ignored with --include-ignored in either order,
  // and --seed without --shuffle. The last seed is 2^64, which would wrap to 0 if the overflow
  // went unnoticed.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},
      {"--test-threads", "0"},
      {"--test-threads", "many"},
      {"--test-threads"},
      {"--format", "xml"},
      {"--ignored", "--include-ignored"},
      {"--include-ignored", "--ignored"},
      {"--skip"},
      {"--timeout", "0"},
      {"--timeout", "soon"},
      {"--output-grace", "-1"},
      {"--no-tests", "maybe"},
      {"--color", "sometimes"},
      {"--repeat", "0"},
      {"--repeat", "twice"},
      {"--seed", "1"},
      {"--shuffle", "--seed", "-1"},
      {"--shuffle", "--seed", "18446744073709551616"},
  };
  for (const auto& arguments : bad) {
    const auto result = parse(arguments);
    // The row joined into one line, so that a failed check says which command line it was.
    const std::string line = fmt::format("{}", fmt::join(arguments, " "));
    CHECK_EQ(result.parsed.exit_status, 2, "exit status for {}", line);
    CHECK_MSG(!result.parsed.options, "no options for {}", line);
    CHECK_MSG(result.err.starts_with("unit_tests: "), "error names the program for {}: {}", line,
              result.err);
    CHECK_MSG(result.err.find("Usage:") != std::string::npos, "usage on stderr for {}", line);
    CHECK_EQ(result.out, "", "nothing on stdout for {}", line);
  }
}

UNIT_TEST(options_help_speaks_of_the_program_with_its_own_examples_and_environment) {
  const auto generic = parse({"--help"});
  CHECK_MSG(generic.out.find("unit_tests --exact NAME") != std::string::npos &&
                generic.out.find("/some/dir") == std::string::npos,
            "generic examples name the program, not its path:\n{}", generic.out);
  // The line feeds and spaces are part of the match: NO_COLOR has to be the first entry under the
  // heading when the program adds none of its own.
  CHECK_MSG(generic.out.find("Environment:\n  NO_COLOR ") != std::string::npos &&
                generic.out.find("\n  TERM ") != std::string::npos,
            "the runner's own variables are listed:\n{}", generic.out);

  // These texts bring their own indentation and line feeds. The strings searched for below show
  // where they go: the program's environment entries come right after the heading and right before
  // NO_COLOR.
  const runner::ProgramInfo suite{.name = "my_suite",
                                  .examples = "  my_suite --exact one   just one\n",
                                  .environment = "  MY_BIN   the program under test\n",
                                  .diagnose_variable = "MY_DIAGNOSE"};
  const auto own = parse({"--help"}, suite);
  for (const char* text : {"my_suite --exact one   just one\n", "Environment:\n  MY_BIN",
                           "program under test\n  NO_COLOR ", "(also on when MY_DIAGNOSE is set)",
                           "Usage: my_suite"}) {
    CHECK_MSG(own.out.find(text) != std::string::npos, "help has {}:\n{}", text, own.out);
  }
  // parse() still passes a path ending in `unit_tests`, so this shows that a given name replaces
  // the one from argv throughout the help.
  CHECK_MSG(own.out.find("unit_tests") == std::string::npos, "no other name:\n{}", own.out);
  const auto bad = parse({"--bogus"}, suite);
  CHECK_MSG(bad.err.starts_with("my_suite: "), "errors name the program: {}", bad.err);
}

UNIT_TEST(options_version_says_the_programs_name_and_version_where_it_has_one) {
  runner::ProgramInfo versioned;
  versioned.name = "my_suite";
  versioned.version = "1.2.3";
  const auto asked = parse({"--version"}, versioned);
  CHECK_EQ(asked.out, "my_suite 1.2.3\n", "--version on stdout");
  CHECK_EQ(asked.err, "", "nothing on stderr");
  CHECK_EQ(asked.parsed.exit_status, 0, "exit status");
  // As with --help, there are no options although the status is 0, so a caller must look at
  // `options` to know whether to run.
  CHECK_MSG(!asked.parsed.options, "nothing runs after --version");
  const auto help = parse({"--help"}, versioned);
  CHECK_MSG(help.out.find("  --version ") != std::string::npos, "--help lists it:\n{}", help.out);

  // A program that names no version has no such option.
  runner::ProgramInfo unversioned_program;
  // The name is set here too, so that the missing version is all that differs from `versioned`.
  unversioned_program.name = "my_suite";
  const auto unversioned = parse({"--version"}, unversioned_program);
  CHECK_EQ(unversioned.parsed.exit_status, 2, "a usage error without a version");
  CHECK_MSG(parse({"--help"}).out.find("--version") == std::string::npos, "not in --help");
}

UNIT_TEST(options_diagnose_comes_from_the_flag_or_the_programs_variable) {
  const runner::ProgramInfo program{.name = "p",
                                    .examples = "",
                                    .environment = "",
                                    .diagnose_variable = "VC_TEST_DIAGNOSE_SWITCH"};
  // The environment belongs to the whole process and cases may run on several threads, so the lock
  // is held until the test ends, over each change of the variable and each parse that may read it.
  const auto lock = testkit::environment_lock.acquire();
  CHECK(!options_of({}).diagnose);
  CHECK(options_of({"--diagnose"}).diagnose);
  // A variable set to the empty string counts as off, just like an unset one, while `1` and `yes`
  // both switch it on.
  const struct {
    std::optional<std::string> value;
    bool on;
  } rows[] = {{std::nullopt, false}, {"1", true}, {"yes", true}, {"", false}};
  for (const auto& row : rows) {
    // Declared inside the loop so that it ends with its row and the next row starts with one of
    // its own.
    const testkit::ScopedVariable variable("VC_TEST_DIAGNOSE_SWITCH", row.value);
    CHECK_EQ(parse({}, program).parsed.options->diagnose, row.on, "with the variable {}",
             row.value ? "set to '" + *row.value + "'" : "unset");
  }
}

UNIT_TEST(options_help_exits_0_with_usage_on_stdout) {
  for (const std::string flag : {"--help", "-h"}) {
    const auto result = parse({flag});
    CHECK_EQ(result.parsed.exit_status, 0, "exit status for {}", flag);
    CHECK_MSG(!result.parsed.options, "{} runs nothing", flag);
    // --version is left out because this program names no version, and then the help does not list
    // it.
    for (const char* option :
         {"Usage:", "--exact", "--skip", "--list", "--test-threads", "--nocapture", "--ignored",
          "--include-ignored", "--format", "--junit", "--diagnose", "--color", "--fail-fast",
          "--repeat", "--shuffle", "--seed"}) {
      CHECK_MSG(result.out.find(option) != std::string::npos, "help for {} mentions {}", flag,
                option);
    }
    CHECK_EQ(result.err, "", "nothing on stderr for {}", flag);
  }
}

// Serves the same end as format_name: the table below can hold its expected results as words, and
// a mismatch prints them.
std::string_view disposition_name(Disposition disposition) {
  switch (disposition) {
    case Disposition::run:
      return "run";
    case Disposition::ignore:
      return "ignore";
    case Disposition::filter_out:
      return "filter_out";
  }
  return "?";
}

UNIT_TEST(disposition_applies_filters_skips_exactness_and_ignored_modes) {
  struct Row {
    std::vector<std::string> arguments;
    runner::TestDescriptor test;
    std::string_view expected;
  };
  using runner::TestDescriptor;
  // The names overlap on purpose: `alpha` is part of two of them, `one` of only one of those two,
  // and `beta` stands apart.
  const TestDescriptor alpha_one{.name = "alpha_one"};
  const TestDescriptor alpha_two{.name = "alpha_two"};
  const TestDescriptor beta{.name = "beta"};
  const TestDescriptor ignored{.name = "ignored_case", .ignored = true};
  // In the rows below a compile-only case is never run, not even with --include-ignored. --ignored
  // goes by the ignored mark: it filters out this case, which lacks the mark, and reports
  // `ignored_built`, which has it, as ignored.
  const TestDescriptor built{.name = "compile_only_case", .compile_only = true};
  const TestDescriptor ignored_built{
      .name = "ignored_compile_only", .ignored = true, .compile_only = true};
  // One matching filter is enough, so {one, beta} keeps alpha_one. A skip beats a filter: {alpha,
  // --skip one} drops alpha_one. --exact governs skips as well, so --skip alpha then leaves
  // alpha_one running. Names are decided before the ignored mark: under the filter `beta`,
  // ignored_case is filtered out, not reported as ignored.
  const std::vector<Row> rows = {
      {{}, alpha_one, "run"},
      {{"alpha"}, alpha_one, "run"},
      {{"alpha"}, beta, "filter_out"},
      {{"one", "beta"}, alpha_one, "run"},
      {{"one", "beta"}, alpha_two, "filter_out"},
      {{"one", "beta"}, beta, "run"},
      {{"ALPHA"}, alpha_one, "filter_out"},
      {{"--exact", "alpha"}, alpha_one, "filter_out"},
      {{"--exact", "alpha_one"}, alpha_one, "run"},
      {{"--exact", "alpha_one"}, alpha_two, "filter_out"},
      {{"--skip", "two"}, alpha_two, "filter_out"},
      {{"--skip", "two"}, alpha_one, "run"},
      {{"--skip", "alpha", "--skip", "beta"}, beta, "filter_out"},
      {{"alpha", "--skip", "one"}, alpha_one, "filter_out"},
      {{"alpha", "--skip", "one"}, alpha_two, "run"},
      {{"--exact", "--skip", "alpha"}, alpha_one, "run"},
      {{"--exact", "--skip", "alpha_one"}, alpha_one, "filter_out"},
      {{}, ignored, "ignore"},
      {{"beta"}, ignored, "filter_out"},
      {{"--skip", "ignored"}, ignored, "filter_out"},
      {{"--ignored"}, ignored, "run"},
      {{"--ignored"}, alpha_one, "filter_out"},
      {{"--include-ignored"}, ignored, "run"},
      {{"--include-ignored"}, alpha_one, "run"},
      {{}, built, "ignore"},
      {{"--include-ignored"}, built, "ignore"},
      {{"--ignored"}, built, "filter_out"},
      {{"--ignored"}, ignored_built, "ignore"},
  };
  for (const auto& row : rows) {
    const Options options = options_of(row.arguments);
    CHECK_EQ(disposition_name(runner::disposition_of(row.test, options)), row.expected,
             "{} under [{}]", row.test.name, fmt::join(row.arguments, " "));
  }
}

}  // namespace
