// kiv's command line as a user meets it: what it says about a mistake, and
// that output it could not write is not reported as success.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/sentinel.h"
#include "kiv_tests/fixtures.h"
#include "kiv_tests/kiv_program.h"
#include "kiv_tests/test_system.h"
#include "platform/executable.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace kiv {
namespace {

struct MessageCase {
  std::string_view name;
  std::vector<std::string> arguments;
  int status;
  std::string_view says;
};

UNIT_TEST(main_messages_name_what_is_wrong) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const std::size_t long_size = testing::long_argument_size();
  const std::string long_size_shown = fmt::format("({} bytes)", long_size);
  const std::vector<MessageCase> cases = {
      {"unknown subcommand", {"bogus"}, 2, "unknown subcommand 'bogus'"},
      {"no subcommand", {}, 2, "A subcommand is required"},
      {"long bad version", {"version-remind", std::string(long_size, '7')}, 1, long_size_shown},
      {"long unknown subcommand", {std::string(long_size, 'b')}, 2, long_size_shown},
  };
  for (const auto& c : cases) {
    const auto run = testing::run_kiv(
        {.arguments = c.arguments, .home = home.path(), .input = "", .wrapper = {}});
    CHECK_EQ(run.status.code(), std::optional<int>(c.status), "{}: status", c.name);
    CHECK_MSG(run.err.find(c.says) != std::string::npos, "{}: got {}", c.name, run.err);
    CHECK_MSG(run.err.size() < 1000, "{}: {} bytes on stderr", c.name, run.err.size());
  }
}

UNIT_TEST(main_output_it_cannot_write_fails_the_run) {
  const auto home = testkit::scratch_dir("kiv-test-");
  for (const char* argument : {"--version", "--help"}) {
    const auto run = testing::run_kiv({.arguments = {argument},
                                       .home = home.path(),
                                       .input = "",
                                       .wrapper = testing::full_stdout_wrapper()});
    CHECK_MSG(!run.status.success(), "{} into a full disk must fail", argument);
    CHECK_MSG(run.err.find("kiv: write stdout: No space left on device") != std::string::npos,
              "{}: got {}", argument, run.err);
  }
}

// A Windows user's name is in the temporary directory and the home
// (C:\Users\李\...), and no ANSI code page holds Greek, CJK and an emoji
// at once: such names must reach kiv whole, in its environment and on its
// command line.
UNIT_TEST(main_keeps_every_script_in_its_home_and_its_arguments) {
  const std::string name = "Jos\u00e9-\u03a9\u03bc\u03ad\u03b3\u03b1-\u674e-\U0001F600";
  const auto temp = testkit::scratch_dir("kiv-test-");
  const auto home = temp.path() / platform::path_from_text("home-" + name);
  const auto sentinel = home / kSentinelFileName;
  const auto recorded = testing::run_kiv(
      {.arguments = {"version-remind", "1.2.3"}, .home = home, .input = "", .wrapper = {}});
  CHECK_EQ(recorded.status.code(), std::optional<int>(0), "recorded; stderr: {}", recorded.err);
  CHECK_EQ(platform::read_file(sentinel), std::optional<std::string>(R"({"version":"1.2.3"})"),
           "the sentinel in the home named {}", name);
  const auto refused = testing::run_kiv(
      {.arguments = {"version-remind", name}, .home = home, .input = "", .wrapper = {}});
  CHECK_EQ(refused.status.code(), std::optional<int>(1), "refused");
  CHECK_MSG(refused.err.find("'" + name + "' is not a valid semver version") != std::string::npos,
            "the argument quoted whole: {}", refused.err);
  CHECK_EQ(platform::read_file(sentinel), std::optional<std::string>(R"({"version":"1.2.3"})"),
           "the refused argument changes nothing");
}

}  // namespace
}  // namespace kiv
