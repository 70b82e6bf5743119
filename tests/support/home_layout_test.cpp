// kiv_home_layout and testkit::lay_out_home, which lay out the benchmarks'
// homes, write exactly what the suite's own fixtures write.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/process_id.h"
#include "platform/subprocess.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "support/perch_fixtures.h"
#include "support/sentinel_fixtures.h"
#include "support/spool_probe.h"
#include "support/testdata/unit_frame.h"
#include "testkit/kiv_home.h"
#include "testkit/shared_texts.h"
#include "testkit/text.h"

namespace {

namespace fs = std::filesystem;
using support::testing::UnitFrame;

// The build supplies the tool's path as a macro, so this file does not compile without that
// definition.
constexpr const char* kHomeLayout = KIV_HOME_LAYOUT_BIN;

// Runs the tool to its end with this process's current environment and no input. A nonzero exit
// comes back in the result, so each caller checks the status itself.
platform::ChildResult lay_out(std::vector<std::string> arguments) {
  return platform::run_child({.program = kHomeLayout,
                              .arguments = std::move(arguments),
                              .environment = platform::current_environment(),
                              .input = std::nullopt});
}

UNIT_TEST(kiv_home_layout_writes_the_bytes_of_the_suites_fixtures) {
  UnitFrame frame;
  const auto by_tool = frame.path() / "tool";
  const auto by_suite = frame.path() / "suite";
  const auto pid = std::to_string(platform::current_process_id());
  // The tool is a process of its own, so it is told this process's ID: bytes derived from its own
  // ID could not match what the fixtures write from here.
  const auto run = lay_out({by_tool.string(), "--changelog", "--sentinel", "1.10.9", "--perch",
                            "test-kiv", "--pid", pid});
  CHECK_MSG(run.status.success(), "kiv_home_layout: {}: {}", run.status.describe(), run.err);

  // Only the suite's home is created by hand; the tool was given a path that did not exist yet and
  // had to create it.
  fs::create_directory(by_suite);
  support::write_changelog(by_suite);
  support::write_sentinel(by_suite, "1.10.9");
  support::make_perch(by_suite, "test-kiv");
  for (const fs::path file : {"CHANGELOG.md", "last-seen-version.json", "kivery/test-kiv/ready",
                              "kivery/test-kiv/info.json"}) {
    const auto expected = platform::read_file(by_suite / file);
    // Without this check, a file missing from both homes would pass the comparison below, because
    // two empty optionals are equal.
    CHECK_MSG(expected.has_value(), "the suite wrote {}", file.string());
    CHECK_EQ(platform::read_file(by_tool / file), expected, "{}", file.string());
  }
  CHECK_MSG(!platform::path_exists(testkit::spool_path(by_tool, "test-kiv")),
            "no spool is created");
}

UNIT_TEST(kiv_home_layout_refuses_bad_usage_and_names_a_failed_write) {
  UnitFrame frame;
  // A regular file stands where the last case needs a directory, so creating "file/h" below it
  // fails whatever the user's permissions are.
  platform::write_file(frame.path() / "file", "");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    const char* said;  // on stderr
  };
  // The exit code tells the two kinds of failure apart: 2 for arguments that are refused, 1 for a
  // layout that could not be written.
  const Case cases[] = {
      {"no home", {}, 2, "home is required"},
      {"a pid that is no number", {(frame.path() / "h").string(), "--pid", "me"}, 2, "--pid"},
      {"a home below a file",
       {(frame.path() / "file" / "h").string(), "--changelog"},
       1,
       "kiv_home_layout: "},
  };
  for (const auto& c : cases) {
    const auto run = lay_out(c.arguments);
    CHECK_EQ(run.status.code(), std::optional<int>(c.exit_code), "{}: exit", c.name);
    CHECK_MSG(testkit::contains(run.err, c.said), "{}: stderr says {}: {}", c.name, c.said,
              run.err);
  }
}

UNIT_TEST(kiv_home_layout_refuses_a_perch_id_that_is_not_utf8_and_writes_nothing) {
  UnitFrame frame;
  const auto home = frame.path() / "h";
  // Optional because the result is assigned inside the try block but read after it.
  std::optional<platform::ChildResult> started;
  try {
    // The byte FF never occurs in UTF-8. The changelog and the valid perch "ok" come before the
    // bad ID, so a tool that wrote while it read its arguments would leave a home behind.
    started = lay_out({home.string(), "--changelog", "--perch", "ok", "--perch", "b\xFF"});
  } catch (const std::system_error& error) {
    // A Windows command line is UTF-16: the byte cannot reach the tool there.
    runner::skip(std::string("this system's command line cannot carry the byte: ") + error.what());
  }
  // Dereferencing relies on runner::skip not returning, since `started` is still empty when the
  // launch throws.
  const auto& run = *started;
  CHECK_EQ(run.status.code(), std::optional<int>(2), "a usage error: {}", run.err);
  CHECK_MSG(testkit::contains(run.err, "--perch: the ID is not UTF-8"), "stderr says why: {}",
            run.err);
  CHECK_MSG(!platform::path_exists(home), "nothing is laid out, not even the home");
}

// Unlike the tool's case, this calls the library in the same process, so no process ID has to be
// passed, and it covers live perches too.
UNIT_TEST(lay_out_home_writes_the_bytes_of_the_suites_fixtures) {
  UnitFrame frame;
  const auto by_kit = frame.path() / "kit";
  const auto by_suite = frame.path() / "suite";
  fs::create_directory(by_kit);
  testkit::lay_out_home(by_kit, {.perches = {"test-kiv"},
                                 .live_perches = {"test-live"},
                                 .changelog = testkit::kFixtureChangelog,
                                 .sentinel = testkit::sentinel_text("1.10.9")});
  fs::create_directory(by_suite);
  support::make_perch(by_suite, "test-kiv");
  support::make_live_perch(by_suite, "test-live");
  support::write_changelog(by_suite);
  support::write_sentinel(by_suite, "1.10.9");
  // Paths are kept relative to the suite's home so that each can be looked up under both homes.
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(by_suite)) {
    if (entry.is_regular_file())
      files.push_back(entry.path().lexically_relative(by_suite).generic_string());
  }
  // Each perch holds `ready` and `info.json`, so 2 + 3 * 2 = 8. The fixed count also keeps the
  // loop below from passing on an empty list.
  CHECK_EQ(files.size(), std::size_t{8}, "the suite wrote two files and three perches");
  for (const auto& file : files)
    CHECK_EQ(platform::read_file(by_kit / file), platform::read_file(by_suite / file), "{}", file);
  std::size_t laid_out = 0;
  // The loop above looks only for files the suite wrote, so an extra file in the kit's home shows
  // up only in this count. With every listed file matched, equal counts mean equal sets of files.
  for (const auto& entry : fs::recursive_directory_iterator(by_kit))
    laid_out += entry.is_regular_file() ? 1 : 0;
  CHECK_EQ(laid_out, files.size(), "nothing else is laid out");

  // A default layout names no perches, changelog or sentinel, so even files that do not belong to
  // a perch must be left out.
  const auto empty = frame.path() / "empty";
  fs::create_directory(empty);
  testkit::lay_out_home(empty, {});
  CHECK_MSG(fs::is_empty(empty), "an empty layout writes nothing");
}

}  // namespace
