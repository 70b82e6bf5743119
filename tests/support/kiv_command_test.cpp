/*
 * Checks the whole path of a kiv run: finding the executable and its wrapper, recording the
 * command, starting it as a child, and wording what went wrong. Cases that need files build them
 * in a UnitFrame directory and point KIV_BIN, KIV_WRAPPER or PATH at them with ScopedVariable
 * before the lookup. Since the kiv of the run is resolved once and kept, a case that changes those
 * variables resolves a KivUnderTest of its own and hands it to the command builder. Real children
 * are the helper kChildTool, whose first argument picks what it does, so that captured output can
 * be compared exactly.
 */
#include "support/kiv_command.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "kiv_wrapper.h"
#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/file_io.h"
#include "platform/subprocess.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "support/env_guard.h"
#include "support/run_account.h"
#include "support/symlinks.h"
#include "support/testdata/unit_frame.h"
#include "testkit/scoped_variable.h"

namespace {

namespace fs = std::filesystem;
using support::KivCommand;
using support::testing::UnitFrame;
using testkit::ScopedVariable;
using Entries = std::vector<std::string>;

// CHILD_TOOL_BIN must come from the build. The path has to be absolute: some cases link to it from
// another directory, and a symbolic link holding a relative path is followed from the link's own
// directory.
constexpr const char* kChildTool = CHILD_TOOL_BIN;

// Runs `body` and returns the message of the failure it threw, or none.
template <typename Body>
std::optional<std::string> failure_of(Body body) {
  // Only a CheckFailure turns into a return value. An exception of an unrelated type, such as an
  // interruption of the run, passes through to the caller, so it cannot be mistaken for the
  // failure a case expects.
  try {
    body();
  } catch (const runner::CheckFailure& failure) {
    return failure.message();
  }
  // Reached only when `body` returned normally, so an empty result means that nothing failed.
  // Callers print it with value_or("(none)") or a similar word.
  return std::nullopt;
}

// The entries sorted, so that comparisons do not depend on their order.
Entries sorted(Entries entries) {
  // The list is a copy, so the caller's stays as it was. Duplicates are kept, which lets a
  // comparison notice a variable that appears twice.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The child's environment as printed by the helper's "env" mode.
Entries lines_of(const std::string& text) {
  // Each entry ends at a newline, and text after the last newline is dropped. "A=1\nB=2\n" gives
  // "A=1" (0 to 3) and "B=2" (4 to 7); the search from 8 then finds nothing, so no empty entry
  // follows. A variable whose value holds a newline would come out as two entries.
  Entries lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The step up applies only when the directory holding the suite is named exactly "deps".
// "/repo/deps/sub" has it further up and "/repo/mydeps" merely ends in it, so both keep kiv beside
// the suite, while "/deps/version_changelog" climbs to the root and gives "/kiv".
UNIT_TEST(kiv_candidate_prefers_the_variable_then_looks_beside_the_suite) {
  struct Row {
    std::optional<std::string> kiv_bin;
    fs::path suite;
    fs::path expected;
  };
  const std::vector<Row> rows = {
      {"/opt/other/kiv-build", "/repo/build/bin/version_changelog", "/opt/other/kiv-build"},
      {"/opt/other/kiv", "/repo/target/debug/deps/version_changelog", "/opt/other/kiv"},
      {"relative/kiv", "/repo/build/bin/version_changelog", "relative/kiv"},
      {std::nullopt, "/repo/build/bin/version_changelog", "/repo/build/bin/kiv"},
      {std::nullopt, "/repo/target/debug/deps/version_changelog", "/repo/target/debug/kiv"},
      {std::nullopt, "/repo/deps/sub/version_changelog", "/repo/deps/sub/kiv"},
      {std::nullopt, "/repo/mydeps/version_changelog", "/repo/mydeps/kiv"},
      {std::nullopt, "/deps/version_changelog", "/kiv"},
      // Set but empty names nothing: the lookup falls back as when unset.
      {"", "/repo/build/bin/version_changelog", "/repo/build/bin/kiv"},
  };
  // The fallback names this system's executable ("kiv.exe" on Windows).
  const std::string suffix(platform::executable_suffix());
  for (const auto& row : rows) {
    // Unset and empty both become "" here and count as the fallback. The suffix is added for those
    // rows alone, because a path given in KIV_BIN is taken as written, even a relative one.
    const bool fallback = row.kiv_bin.value_or("").empty();
    const fs::path expected = fallback ? fs::path(row.expected.string() + suffix) : row.expected;
    // generic_string() writes both sides with forward slashes, so the same rows hold on a system
    // whose own separator is a backslash.
    CHECK_EQ(support::kiv_candidate(row.kiv_bin, row.suite).generic_string(),
             expected.generic_string(), "candidate for KIV_BIN={} beside {}",
             row.kiv_bin.value_or("(unset)"), row.suite.string());
  }
}

// The variable replaces the build's wrapper as a whole instead of adding to it: "wine" over "env
// WINEDEBUG=-all wine64" leaves just "wine". Words are split at runs of spaces, tabs and newlines,
// and blanks at either end give no empty words, so " \t " yields an empty list, which means no
// wrapper.
UNIT_TEST(kiv_wrapper_takes_the_variable_over_the_build_and_splits_words) {
  struct Row {
    std::optional<std::string> variable;
    std::string_view built_in;
    Entries expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "", {}},
      {"", "", {}},
      {std::nullopt, "wine", {"wine"}},
      // Set but empty counts as unset: the build's wrapper holds.
      {"", "env WINEDEBUG=-all wine64", {"env", "WINEDEBUG=-all", "wine64"}},
      {"wine", "env WINEDEBUG=-all wine64", {"wine"}},
      {"  qemu-x86_64\t-L  /usr/x86_64 \n", "", {"qemu-x86_64", "-L", "/usr/x86_64"}},
      {" \t ", "", {}},
  };
  for (const auto& row : rows) {
    CHECK_EQ(support::kiv_wrapper(row.variable, row.built_in), row.expected,
             "wrapper for KIV_WRAPPER={} and the build's \"{}\"", row.variable.value_or("(unset)"),
             row.built_in);
  }
}

UNIT_TEST(kiv_command_line_puts_the_wrapper_before_the_program) {
  // Without a second constructor argument there is no wrapper, and the command line begins with
  // the program itself.
  KivCommand direct("/opt/kiv");
  direct.add_arg("hook-idle");
  CHECK_EQ(direct.command_line(), (Entries{"/opt/kiv", "hook-idle"}), "run directly");
  KivCommand wrapped("/opt/kiv.exe", {"env", "WINEDEBUG=-all", "wine"});
  wrapped.add_arg("version-remind").add_arg("1.10.9");
  CHECK_EQ(wrapped.command_line(),
           (Entries{"env", "WINEDEBUG=-all", "wine", "/opt/kiv.exe", "version-remind", "1.10.9"}),
           "through the wrapper");
  // program() and the first word of command_line() differ once there is a wrapper. Code that needs
  // the path of kiv must ask for program().
  CHECK_EQ(wrapped.program().string(), "/opt/kiv.exe", "the program is still kiv");
  const std::string account =
      support::account_of_run(wrapped, "kiv version-remind subprocess", {}, "/nowhere");
  // The newlines around the expected text make it match a complete line, so a word missing from or
  // added to the end of the command would fail the check.
  CHECK_MSG(account.find("\n  command: env WINEDEBUG=-all wine /opt/kiv.exe version-remind "
                         "1.10.9\n") != std::string::npos,
            "--diagnose records the wrapper in the command line:\n{}", account);
}

// The wrapper travels inside the resolved KivUnderTest: kiv_command() and hook_idle_command() take
// it from there when they are given one, and the caller does not pass it again.
UNIT_TEST(kiv_command_takes_the_wrapper_of_the_run) {
  UnitFrame frame;
  const auto kiv = frame.path() / "kiv.exe";
  // kiv_command() refuses a path that is not an existing regular file, so something must be
  // written here even though nothing is started.
  platform::write_file(kiv, "MZ");
  ScopedVariable variable(support::kKivBinVariable, kiv.string());
  {
    // The inner block ends this setting before the variable is unset below, so the two changes to
    // KIV_WRAPPER do not overlap.
    ScopedVariable wrapper(support::kKivWrapperVariable, std::string("wine --flag"));
    const auto wrapped = support::kiv_under_test_from_environment();
    CHECK_EQ(support::kiv_command(wrapped).wrapper(), (Entries{"wine", "--flag"}), "KIV_WRAPPER");
    CHECK_EQ(support::hook_idle_command(frame.path(), "1.10.10", wrapped).command_line(),
             (Entries{"wine", "--flag", kiv.string(), "hook-idle"}), "the hook run");
  }
  // The build's wrapper differs between builds, so the expected words come from kiv_wrapper()
  // itself. This checks that the build's value is the one used; how it is split into words is
  // checked in the table case above.
  ScopedVariable unset(support::kKivWrapperVariable, std::nullopt);
  CHECK_EQ(support::kiv_command(support::kiv_under_test_from_environment()).wrapper(),
           support::kiv_wrapper(std::nullopt, VC_KIV_WRAPPER),
           "the build's wrapper without KIV_WRAPPER");
}

UNIT_TEST(run_captured_starts_kiv_through_the_wrapper_found_on_path) {
  UnitFrame frame;
  // The child tool stands in for the wrapper; it prints the arguments after
  // its mode, which are kiv's command line.
  support::skip_without_symlinks(frame.path());
  // PATH will hold this directory alone, so the bare name "vc-wrapper" can lead only to the link
  // made here.
  const auto bin = frame.path() / "bin";
  fs::create_directory(bin);
  fs::create_symlink(kChildTool, bin / "vc-wrapper");
  ScopedVariable path("PATH", bin.string());
  // "/opt/kiv.exe" need not exist. The program started is the wrapper, and to it the path of kiv
  // is just one more argument.
  KivCommand command("/opt/kiv.exe", {"vc-wrapper", "args"});
  command.add_arg("version-remind").add_arg("1.10.9");
  const auto output = support::run_captured(command, "wrapped child");
  CHECK_MSG(output.status.success(), "status {}; stderr {}", output.status, output.stderr);
  // The first line is the link's full path, not the bare word "vc-wrapper": the child is started
  // under the path that the search found. The mode word "args" is not printed, so the remaining
  // lines are the kiv command line in order.
  CHECK_EQ(output.stdout,
           (bin / "vc-wrapper").string() + "\n/opt/kiv.exe\nversion-remind\n1.10.9\n",
           "the wrapper ran with kiv's command line");

  // PATH still holds just `bin`, where no such wrapper exists. The failure has to name the wrapper
  // rather than kiv, because a reader would otherwise look for a fault in the wrong program.
  const auto failure = failure_of([] {
    support::run_captured(KivCommand("/opt/kiv.exe", {"vc-no-such-wrapper"}),
                          "kiv hook-idle subprocess");
  });
  CHECK_EQ(failure.value_or("(none)"),
           "kiv hook-idle subprocess: wrapper vc-no-such-wrapper is not found on PATH",
           "a wrapper that is not there fails the case");
}

// Resolving records the wrapper's full path in `wrapper_program`, and the command built from it
// starts that path. A later change of PATH, such as one made by a case for its child, therefore
// cannot lose the wrapper.
UNIT_TEST(a_command_runs_through_the_wrapper_found_when_its_kiv_was_resolved) {
  UnitFrame frame;
  support::skip_without_symlinks(frame.path());
  const auto bin = frame.path() / "bin";
  fs::create_directory(bin);
  fs::create_symlink(kChildTool, bin / "vc-wrapper");
  const auto program = frame.path() / "kiv.exe";
  platform::write_file(program, "MZ");
  // The function is called on the spot so that the changed PATH lasts only while kiv is resolved.
  // The result leaves by value and no longer depends on that setting.
  const support::KivUnderTest kiv = [&] {
    ScopedVariable path("PATH", bin.string());
    return support::kiv_under_test(program.string(), frame.path() / "suite",
                                   {"vc-wrapper", "args"});
  }();
  CHECK_EQ(kiv.wrapper_program.value_or("(none)").string(), (bin / "vc-wrapper").string(),
           "the wrapper found on PATH");
  // PATH no longer leads to the wrapper: the command has its own copy of it.
  ScopedVariable path("PATH", (frame.path() / "nowhere").string());
  // add_arg() returns a reference to the temporary command. That is valid here because the
  // temporary lives until the end of the full expression, which includes the run; storing the
  // reference for a later statement would leave it dangling.
  const auto output =
      support::run_captured(support::kiv_command(kiv).add_arg("version-remind"), "wrapped child");
  CHECK_MSG(output.status.success(), "status {}; stderr {}", output.status, output.stderr);
  CHECK_EQ(output.stdout,
           (bin / "vc-wrapper").string() + "\n" + program.string() + "\nversion-remind\n",
           "the wrapper found before ran kiv's command line");
}

// This case changes KIV_BIN and KIV_WRAPPER after the first lookup and expects no effect. Other
// cases must for this reason resolve with kiv_under_test_from_environment() when they want their
// own variables to be read.
UNIT_TEST(the_kiv_of_a_run_is_resolved_once_for_every_command) {
  UnitFrame frame;
  const support::KivUnderTest& kiv = support::kiv_of_this_run();
  // The path and the line are copied before the variables change. Comparing through the reference
  // `kiv` later would compare the kept object with itself and prove nothing.
  const fs::path path = kiv.path;
  const std::string line = support::describe_kiv_under_test();
  ScopedVariable variable(support::kKivBinVariable, (frame.path() / "another-kiv").string());
  ScopedVariable wrapper(support::kKivWrapperVariable, std::string("vc-other-wrapper"));
  CHECK_EQ(support::kiv_of_this_run().path.string(), path.string(), "KIV_BIN is not read again");
  CHECK_EQ(support::describe_kiv_under_test(), line, "the line before the cases stays");
  // Whether the run's kiv is built depends on where the suite is started, so both outcomes are
  // checked. When it is not built, each command request fails with the same stored reason behind
  // the fixed prefix.
  if (kiv.not_built) {
    CHECK_EQ(failure_of([] { support::kiv_command(); }).value_or("(accepted)"),
             "kiv binary must be built: " + *kiv.not_built, "the run's reason, for every case");
  } else {
    const KivCommand command = support::kiv_command();
    CHECK_EQ(command.program().string(), path.string(), "the run's kiv");
    CHECK_EQ(command.wrapper(), kiv.wrapper, "the run's wrapper, not KIV_WRAPPER as it is now");
  }
}

// With a wrapper the file is no longer judged by its run bit or its first bytes, since the system
// starts the wrapper instead. Two demands remain: the kiv file must exist, and the wrapper must be
// found on PATH.
UNIT_TEST(kiv_under_test_leaves_the_file_to_the_wrapper_but_wants_the_wrapper) {
  UnitFrame frame;
  const fs::path home = frame.path();
  platform::write_file(home / "kiv.exe", "MZ\x90");  // no run bit, not a program here
  support::skip_without_symlinks(frame.path());
  const auto bin = home / "bin";
  fs::create_directory(bin);
  fs::create_symlink(kChildTool, bin / "vc-wrapper");
  ScopedVariable path("PATH", bin.string());
  const auto kiv_bin = (home / "kiv.exe").string();
  const auto suite_path = home / "suite";
  // This call passes no wrapper, so the file itself would have to be startable. It sets the
  // contrast for the next call, which differs only in the wrapper.
  CHECK_MSG(support::kiv_under_test(kiv_bin, suite_path).problem, "run directly, it cannot start");
  const auto wrapped = support::kiv_under_test(kiv_bin, suite_path, {"vc-wrapper", "--x"});
  CHECK_MSG(!wrapped.problem, "the wrapper starts it: {}", wrapped.problem.value_or(""));
  CHECK_EQ(wrapped.wrapper, (Entries{"vc-wrapper", "--x"}), "the wrapper is kept");
  // The kiv file exists here, so the missing wrapper is the one thing left to report. The advice
  // names KIV_WRAPPER and not KIV_BIN, because changing the path of kiv would not help.
  CHECK_EQ(support::kiv_under_test(kiv_bin, suite_path, {"vc-gone"}).problem.value_or("(none)"),
           "cannot be started: the wrapper vc-gone is not found on PATH: install it, or set "
           "KIV_WRAPPER to the command that runs this kiv",
           "a missing wrapper");
  // The reverse of the check before: the wrapper is found and kiv is not. The message is the same
  // as for a kiv that is run directly.
  CHECK_EQ(
      support::kiv_under_test((home / "gone.exe").string(), suite_path, {"vc-wrapper"})
          .problem.value_or("(none)"),
      "is missing (No such file or directory): point KIV_BIN at a built kiv, or unset KIV_BIN to "
      "judge the kiv beside the suite",
      "a missing kiv is missing whatever the wrapper");

  // These two settings must come before kiv_under_test_from_environment(), which reads them when
  // it is called.
  ScopedVariable variable(support::kKivBinVariable, kiv_bin);
  ScopedVariable wrapper(support::kKivWrapperVariable, std::string("vc-wrapper --x"));
  // The wrapper's words stand before the path as they would in a shell command, and nothing
  // follows the source because there is no problem to report.
  CHECK_EQ(support::describe_kiv_under_test(support::kiv_under_test_from_environment()),
           "vc-wrapper --x " + kiv_bin + " (from KIV_BIN)",
           "the line before the cases shows the wrapper");
}

UNIT_TEST(kiv_command_accepts_existing_regular_files_and_links_to_them) {
  UnitFrame frame;
  const auto real = frame.path() / "kiv-real";
  platform::write_file(real, "#!/bin/sh\n");
  support::skip_without_symlinks(frame.path());
  const auto link = frame.path() / "kiv-link";
  fs::create_symlink(real, link);
  // The link is kept as the program and not replaced by its target: for "kiv-link" the command
  // names "kiv-link", though the file check follows the link to "kiv-real".
  for (const auto& candidate : {real, link}) {
    ScopedVariable variable(support::kKivBinVariable, candidate.string());
    const KivCommand command = support::kiv_command(support::kiv_under_test_from_environment());
    CHECK_EQ(command.program().string(), candidate.string(), "the variable names the program");
    CHECK_MSG(command.arguments().empty() && !command.payload(), "a fresh command");
    // A fresh command passes a base environment through unchanged, so whatever a case later finds
    // changed was recorded by that case.
    CHECK_EQ(command.environment_from({"A=1"}), Entries{"A=1"}, "no environment changes");
  }
}

UNIT_TEST(kiv_command_fails_naming_the_path_when_kiv_is_not_built) {
  UnitFrame frame;
  support::skip_without_symlinks(frame.path());
  fs::create_directory(frame.path() / "a_directory");
  fs::create_symlink(frame.path() / "nowhere", frame.path() / "dangling");
  fs::create_directory_symlink(frame.path() / "a_directory", frame.path() / "link_to_directory");
  // Links are followed before the check, so "dangling" ends at nothing and "link_to_directory" at
  // a directory. Both are refused just like the plain missing path and the plain directory.
  for (const char* name : {"missing", "a_directory", "dangling", "link_to_directory"}) {
    const auto candidate = (frame.path() / name).string();
    ScopedVariable variable(support::kKivBinVariable, candidate);
    const auto failure =
        failure_of([] { support::kiv_command(support::kiv_under_test_from_environment()); });
    // This check has to come first, because the next two read through `failure`, which holds no
    // message if the path was accepted.
    CHECK_MSG(failure, "KIV_BIN={} must not be accepted", candidate);
    CHECK_MSG(failure->starts_with("kiv binary must be built: "), "message prefix: {}", *failure);
    CHECK_MSG(failure->find(candidate) != std::string::npos, "the message names {}: {}", candidate,
              *failure);
  }
}

// Each faulty file has a single fault, so the row shows which check reports it: "no_run_bit" has a
// valid first line, and "no_shebang" may be executed but does not begin as a program. Each problem
// ends in advice that fits the source, to unset KIV_BIN when the variable gave the path and to
// build kiv or set KIV_BIN otherwise.
UNIT_TEST(kiv_under_test_says_where_it_came_from_and_what_keeps_it_from_starting) {
  UnitFrame frame;
  support::skip_without_symlinks(frame.path());
  const fs::path home = frame.path();
  fs::create_directory(home / "a_directory");
  platform::write_file(home / "no_run_bit", "#!/bin/sh\nexit 0\n");
  platform::write_file(home / "no_shebang", "exit 0\n");
  platform::write_file(home / "script", "#!/bin/sh\nexit 0\n");
  platform::write_file(home / "empty", "");
  // The run bit is granted so that the lookup gets past that check and on to the first bytes.
  // "no_run_bit" is left out of this list on purpose, or its row would find no problem.
  for (const char* name : {"no_shebang", "script", "empty"}) {
    fs::permissions(home / name, fs::perms::owner_all);
  }
  fs::create_symlink(home / "script", home / "link_to_script");
  fs::create_directory(home / "suite_dir");
  struct Row {
    std::optional<std::string> kiv_bin;
    fs::path expected_path;
    support::KivSource source;
    std::optional<std::string> problem_start;  // none: it can be started
  };
  const auto from_variable = support::KivSource::kiv_bin_variable;
  // The test program is itself running, so it is a sure example of a native executable that must
  // pass, next to the script rows.
  const fs::path self = platform::running_executable();
  const std::vector<Row> rows{
      {(home / "script").string(), home / "script", from_variable, std::nullopt},
      {(home / "link_to_script").string(), home / "link_to_script", from_variable, std::nullopt},
      {self.string(), self, from_variable, std::nullopt},  // this very program
      {(home / "missing").string(), home / "missing", from_variable,
       "is missing (No such file or directory): point KIV_BIN at a built kiv, or unset KIV_BIN"},
      {(home / "a_directory").string(), home / "a_directory", from_variable,
       "is not a regular file (a directory): name the kiv executable itself, or unset KIV_BIN"},
      {(home / "no_run_bit").string(), home / "no_run_bit", from_variable,
       "is not executable: chmod +x " + (home / "no_run_bit").string() + ", or unset KIV_BIN"},
      {(home / "no_shebang").string(), home / "no_shebang", from_variable,
       "is not a program the system can start (no #! line, not an ELF executable): a script "
       "needs a first line such as #!/bin/sh, or unset KIV_BIN"},
      {(home / "empty").string(), home / "empty", from_variable,
       "is not a program the system can start"},
      {std::nullopt, home / "kiv", support::KivSource::beside_suite,
       "is missing (No such file or directory): build it with `cmake --build build --target "
       "kiv`, or set KIV_BIN"},
      {"", home / "kiv", support::KivSource::beside_suite, "is missing"},
  };
  for (const Row& row : rows) {
    // The suite's path goes through "suite_dir/..", so the fallback is "suite_dir/../kiv", which
    // the system can follow only because "suite_dir" was created. No file named "suite" exists:
    // only the path counts.
    const auto kiv = support::kiv_under_test(row.kiv_bin, home / "suite_dir" / ".." / "suite");
    const std::string label = row.kiv_bin.value_or("(unset)");
    // Both sides are normalised because the lookup may keep the ".." as given:
    // "HOME/suite_dir/../kiv" and "HOME/kiv" then compare equal.
    CHECK_EQ(kiv.path.lexically_normal().string(), row.expected_path.lexically_normal().string(),
             "path for KIV_BIN={}", label);
    CHECK_MSG(kiv.source == row.source, "source for KIV_BIN={}", label);
    if (row.problem_start) {
      // The expected text is only the start of the message. The test for a present problem comes
      // first in the condition, so a row that wrongly finds none fails with "(none)" instead of
      // reading an empty optional.
      CHECK_MSG(kiv.problem && kiv.problem->starts_with(*row.problem_start),
                "problem for KIV_BIN={}: {}", label, kiv.problem.value_or("(none)"));
    } else {
      CHECK_MSG(!kiv.problem, "no problem for KIV_BIN={}: {}", label, kiv.problem.value_or(""));
    }
  }
}

UNIT_TEST(describe_kiv_under_test_names_the_path_its_source_and_the_problem) {
  UnitFrame frame;
  // A KIV_WRAPPER set in the shell that started the suite would put its words in front of the path
  // and upset the exact texts below.
  ScopedVariable no_wrapper(support::kKivWrapperVariable, std::nullopt);
  {
    ScopedVariable variable(support::kKivBinVariable, (frame.path() / "gone").string());
    CHECK_EQ(support::describe_kiv_under_test(support::kiv_under_test_from_environment()),
             (frame.path() / "gone").string() +
                 " (from KIV_BIN) \u2014 is missing (No such file or directory): point KIV_BIN "
                 "at a built kiv, or unset KIV_BIN to judge the kiv beside the suite",
             "a missing kiv from KIV_BIN");
  }
  ScopedVariable unset(support::kKivBinVariable, std::nullopt);
  // The expected path has no step up from a "deps" directory, so it holds for a test program that
  // lives outside one.
  const auto beside = platform::running_executable().parent_path() /
                      ("kiv" + std::string(platform::executable_suffix()));
  const std::string line =
      support::describe_kiv_under_test(support::kiv_under_test_from_environment());
  // Only the start is compared, since a problem follows the source when kiv has not been built
  // beside the tests.
  CHECK_MSG(line.starts_with(beside.string() + " (beside the suite)"), "the fallback: {}", line);
}

UNIT_TEST(kiv_command_falls_back_to_kiv_beside_the_running_executable) {
  UnitFrame frame;
  ScopedVariable unset(support::kKivBinVariable, std::nullopt);
  const auto beside = platform::running_executable().parent_path() /
                      ("kiv" + std::string(platform::executable_suffix()));
  // Resolved once and used for both calls below, so the check for failure and the check of the
  // path judge the same result.
  const auto kiv = support::kiv_under_test_from_environment();
  const auto failure = failure_of([&kiv] { support::kiv_command(kiv); });
  // The suite may be run before or after kiv is built. The case asks the file system which holds
  // and checks the matching outcome, so neither order makes it fail.
  if (fs::is_regular_file(beside)) {
    CHECK_MSG(!failure, "kiv beside the tests is accepted: {}", failure.value_or(""));
    CHECK_EQ(support::kiv_command(kiv).program().string(), beside.string(), "the fallback");
  } else {
    CHECK_MSG(failure && failure->starts_with("kiv binary must be built: ") &&
                  failure->find(beside.string()) != std::string::npos,
              "without kiv beside the tests the message names {}: {}", beside.string(),
              failure.value_or("(accepted)"));
  }
}

UNIT_TEST(kiv_command_environment_changes_apply_last_change_wins) {
  // The entries probe how names are matched. "AB=prefix" must survive the removal of "A", so whole
  // names are compared; "EQ=old=val" has its name end at the first "="; and "EMPTY=" must stay,
  // because an empty value is not a removal.
  const Entries base = {"KEEP=1",    "CHANGE=old", "REMOVE=x",   "REMOVED_LATER_SET=x",
                        "AB=prefix", "EMPTY=",     "EQ=old=val", "SET_THEN_REMOVED=base"};
  KivCommand command("/bin/kiv");
  // One change is kept per name, so a later call replaces an earlier one whichever kind it was.
  // REMOVED_LATER_SET ends as "1" and SET_THEN_REMOVED ends as a removal, which also drops its
  // base entry. Of the eight base entries two go, and NEW and PATHLIKE join, which makes eight
  // again.
  command.set_env("CHANGE", "first")
      .set_env("CHANGE", "second")
      .remove_env("REMOVE")
      .remove_env("A")
      .remove_env("REMOVED_LATER_SET")
      .set_env("REMOVED_LATER_SET", "1")
      .set_env("SET_THEN_REMOVED", "y")
      .remove_env("SET_THEN_REMOVED")
      .set_env("EQ", "a=b")
      .set_env("NEW", "")
      .set_env("PATHLIKE", fs::path("/tmp/a b"));
  CHECK_EQ(sorted(command.environment_from(base)),
           sorted({"KEEP=1", "CHANGE=second", "REMOVED_LATER_SET=1", "AB=prefix",
                   "EMPTY=", "EQ=a=b", "NEW=", "PATHLIKE=/tmp/a b"}),
           "the base with the changes applied");
}

UNIT_TEST(kiv_command_records_arguments_in_order_and_the_last_payload) {
  KivCommand command("/bin/kiv");
  // The empty argument must stay an argument of its own. Dropping it would move "1.10.9" into
  // second place.
  command.add_arg("version-remind").add_arg("").add_arg("1.10.9");
  CHECK_EQ(command.arguments(), (Entries{"version-remind", "", "1.10.9"}), "arguments");
  CHECK_MSG(!command.payload(), "no payload until one is recorded");
  // The JSON text is 18 bytes and the zero byte after it makes 19. The length is given because a
  // view made from the bare literal would stop at the zero byte, and the case could not show that
  // such bytes are kept. The earlier "{}" is replaced, not extended.
  command.set_stdin("{}").set_stdin(std::string_view("{\"session_id\":\"s\"}\0", 19));
  CHECK_EQ(command.payload(),
           std::optional<std::string>(std::string("{\"session_id\":\"s\"}\0", 19)),
           "the last payload, byte for byte");
}

UNIT_TEST(hook_idle_command_prepares_the_twelve_steps) {
  UnitFrame frame;
  const auto kiv = frame.path() / "kiv";
  // An empty file will do, because the command is only prepared here. Being a regular file is what
  // lets kiv_command() accept it.
  platform::write_file(kiv, "");
  ScopedVariable variable(support::kKivBinVariable, kiv.string());
  const auto home = frame.path() / "home";
  KivCommand command =
      support::hook_idle_command(home, "1.10.10", support::kiv_under_test_from_environment());
  CHECK_EQ(command.program().string(), kiv.string(), "program");
  CHECK_EQ(command.arguments(), Entries{"hook-idle"}, "arguments");
  CHECK_MSG(!command.payload(), "no payload");
  // Of these seven entries the four KIV_ ones are removed, HOME and QRX_HOME are replaced, and
  // OTHER passes through. The hook command adds four names that the base lacks, so seven entries
  // are expected again.
  const Entries base = {"HOME=/root",          "KIV_ECHO_COMMUNE=1", "KIV_SESSION_ID=s",
                        "KIV_HANDOFF_CHILD=1", "KIV_SKIP_RESUME=1",  "QRX_HOME=/elsewhere",
                        "OTHER=kept"};
  const std::string h = home.string();
  CHECK_EQ(
      sorted(command.environment_from(base)),
      sorted({"HOME=" + h, "OTHER=kept", "QRX_HOME=" + h, "ZEDODE_PLUGIN_ROOT=" + h,
              "USERPROFILE=" + h, "QRX_OVERRIDE_PKG_VERSION=1.10.10", "QRX_TRAMPOLINE_GUARD=1"}),
      "environment of the hook run");

  command.set_env("KIV_ECHO_COMMUNE", "1");
  const auto environment = command.environment_from(base);
  // The base already holds this same entry, so the count matters: one means that the change took
  // its place, while two would mean it was added beside the old one.
  CHECK_MSG(std::count(environment.begin(), environment.end(), "KIV_ECHO_COMMUNE=1") == 1,
            "setting a removed variable again wins");
}

UNIT_TEST(run_captured_gives_the_child_this_environment_with_the_changes) {
  UnitFrame frame;
  // The guard changes this process's environment, not the command. Its values are expected in the
  // child because the command's changes are applied on top of the environment as it stands at the
  // run.
  support::EnvGuard guard(frame.path(), frame.path(), std::string("1.10.10"));
  ScopedVariable inherited("VC_SUPPORT_INHERITED", std::string("yes"));
  ScopedVariable removed("VC_SUPPORT_REMOVED", std::string("present"));
  KivCommand command(kChildTool);
  command.add_arg("env").remove_env("VC_SUPPORT_REMOVED").set_env("VC_SUPPORT_SET", "set");
  const auto output = support::run_captured(command, "env child");
  CHECK_MSG(output.status.success(), "status {}; stderr {}", output.status, output.stderr);
  const auto environment = lines_of(output.stdout);
  const auto has = [&](const std::string& entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
  };
  CHECK_MSG(has("VC_SUPPORT_INHERITED=yes"), "an untouched variable is inherited");
  CHECK_MSG(has("VC_SUPPORT_SET=set"), "a set variable reaches the child");
  CHECK_MSG(has("QRX_HOME=" + frame.path().string()), "the guard's value reaches the child");
  CHECK_MSG(has("QRX_OVERRIDE_PKG_VERSION=1.10.10"), "the guard's version reaches the child");
  // The "=" belongs to the prefix, so a variable whose name is merely longer would not count as
  // the removed one.
  CHECK_MSG(std::none_of(environment.begin(), environment.end(),
                         [](const std::string& e) { return e.starts_with("VC_SUPPORT_REMOVED="); }),
            "a removed variable is absent although this process holds it");
  // The child gains VC_SUPPORT_SET and loses VC_SUPPORT_REMOVED, so the totals match. This relies
  // on VC_SUPPORT_SET not being set in this process already and on no value holding a newline,
  // which lines_of() would count twice.
  CHECK_EQ(environment.size(), platform::current_environment().size(),
           "one more set, one fewer removed");
}

UNIT_TEST(run_captured_runs_in_this_working_directory_and_captures_both_streams) {
  UnitFrame frame;
  const auto cwd = support::run_captured(KivCommand(kChildTool).add_arg("cwd"), "cwd child");
  CHECK_EQ(cwd.stdout, fs::current_path().string(), "the child's working directory");

  // This is 1 MiB in, against 2 MiB out on each stream, far more than a pipe usually holds. The
  // run must serve the three pipes together: finishing one before turning to the next could leave
  // parent and child waiting for each other.
  const std::string payload(1 << 20, 'p');
  const auto flood = support::run_captured(
      KivCommand(kChildTool).add_arg("flood").add_arg("2").set_stdin(payload), "flood child");
  CHECK_MSG(flood.status.success(), "status {}", flood.status);
  // The total is 2097152 bytes of filler plus the 13 bytes of "read 1048576\n", the child's word
  // that it received the whole payload.
  CHECK_EQ(flood.stdout.size(), (std::size_t{2} << 20) + std::string("read 1048576\n").size(),
           "stdout bytes");
  CHECK_EQ(flood.stderr.size(), std::size_t{2} << 20, "stderr bytes");
}

UNIT_TEST(run_captured_completes_when_the_child_ignores_its_input) {
  UnitFrame frame;
  // The child ends without reading the 2 MiB, so writing them cannot complete and meets a closed
  // pipe. That must count neither as a failed run nor, through SIGPIPE, end the test process
  // itself.
  const auto output = support::run_captured(
      KivCommand(kChildTool).add_arg("ignore-input").set_stdin(std::string(2 << 20, 'x')),
      "ignoring child");
  CHECK_MSG(output.status.success(), "status {}", output.status);
  CHECK_EQ(output.stdout, "done\n", "stdout");
}

UNIT_TEST(run_captured_reports_exit_codes_and_signals_in_diagnostic_form) {
  UnitFrame frame;
  const auto failed =
      support::run_captured(KivCommand(kChildTool).add_arg("exit").add_arg("1"), "c");
  CHECK_MSG(!failed.status.success(), "exit code 1 is not success");
  CHECK_EQ(fmt::format("{}", failed.status), "exit status: 1", "diagnostic form");
  // The skip comes after the exit code checks so that these still run on a system without such
  // signals. It must leave the case, since the code below needs a child killed by a signal.
  if (!platform::posix_signals())
    runner::skip("the exit code passed; a child cannot be killed by a signal here");
  const auto killed =
      support::run_captured(KivCommand(kChildTool).add_arg("signal").add_arg("9"), "c");
  CHECK_MSG(!killed.status.success() && !killed.status.code(), "a killed child has no code");
  CHECK_EQ(killed.status.code().value_or(-1), -1, "exit code read as -1");
  CHECK_EQ(fmt::format("{}", killed.status), "signal: 9 (SIGKILL)", "diagnostic form");
}

UNIT_TEST(run_captured_fails_the_case_with_the_context_when_the_child_cannot_start) {
  UnitFrame frame;
  const auto missing = frame.path() / "no-such-kiv";
  const auto failure =
      failure_of([&] { support::run_captured(KivCommand(missing), "kiv hook-idle subprocess"); });
  CHECK_MSG(failure, "starting a missing program fails the case");
  // Only the text up to the last colon is fixed. What follows is the system's own error message,
  // and the name of the failing call is asked of the platform because it differs between systems.
  CHECK_MSG(failure->starts_with(fmt::format("kiv hook-idle subprocess: {} {}: ",
                                             platform::child_start_call(), missing.string())),
            "context, colon, system error: {}", *failure);
}

}  // namespace

// The format is passed in rather than taken from the running system, so the wording for both
// formats is checked wherever the suite runs.
UNIT_TEST(program_format_words_say_what_each_system_starts_and_the_fix) {
  struct Row {
    platform::ProgramFormat format;
    std::string_view expected;
    std::string_view fix;
  };
  const Row rows[] = {
      {platform::ProgramFormat::elf_or_script, "no #! line, not an ELF executable",
       "a script needs a first line such as #!/bin/sh"},
      {platform::ProgramFormat::windows_executable, "not a Windows executable: no MZ header",
       "name a kiv.exe built for Windows"},
  };
  for (const Row& row : rows) {
    const support::ProgramFormatWords words = support::program_format_words(row.format);
    CHECK_EQ(words.expected, row.expected, "what is expected of {}", row.expected);
    CHECK_EQ(words.fix, row.fix, "the fix for {}", row.expected);
  }
}

// The flag beside the number tells 64-bit from 32-bit. Number 243 needs it to be named, as it
// stands for RISC-V in both widths. A number without a name of its own is shown as it is with its
// width, so 48879 reads "ELF machine 48879 (64-bit)" and still tells the reader what was found.
UNIT_TEST(machine_name_names_the_common_machines_and_numbers_the_rest) {
  struct Row {
    platform::ElfMachine machine;
    std::string_view name;
  };
  const Row rows[] = {
      {{3, false}, "x86 (32-bit)"},
      {{40, false}, "ARM (32-bit)"},
      {{62, true}, "x86-64"},
      {{183, true}, "AArch64"},
      {{243, true}, "RISC-V (64-bit)"},
      {{243, false}, "RISC-V (32-bit)"},
      {{48879, true}, "ELF machine 48879 (64-bit)"},
      {{8, false}, "ELF machine 8 (32-bit)"},
  };
  for (const Row& row : rows) {
    CHECK_EQ(support::machine_name(row.machine), std::string(row.name), "machine {}",
             row.machine.machine);
  }
}
