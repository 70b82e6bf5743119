// Lays out a kiv home from the command line, as the tests' fixtures do, for
// scripts (the benchmarks) that must not re-type the layout:
//   kiv_home_layout HOME [--changelog] [--sentinel VERSION] [--perch ID]... [--pid PID]
// HOME is created when missing. Exits 0 when all was written, 1 with the
// reason on stderr when a write failed, 2 on a usage error (an ID that is
// not UTF-8 among them), before anything is written.

#include <CLI/CLI.hpp>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/command_line.h"
#include "platform/executable.h"
#include "platform/file_io.h"
#include "platform/utf8.h"
#include "testkit/kiv_home.h"
#include "testkit/shared_texts.h"

namespace {

struct Layout {
  std::string home;  // UTF-8, as every path on the command line
  bool changelog = false;
  std::optional<std::string> sentinel_version;
  std::vector<std::string> perches;
  std::optional<unsigned> pid;
};

// A perch's descriptor is JSON, which holds UTF-8 only. Arguments on POSIX
// are whatever bytes were given (Windows hands them over as UTF-16, so
// always UTF-8 here); refused while parsing, an ID lays out nothing.
const CLI::Validator kUtf8Id(
    [](const std::string& id) {
      return platform::is_valid_utf8(id) ? std::string() : std::string("the ID is not UTF-8");
    },
    "");

void lay_out(const Layout& layout) {
  const auto home = platform::path_from_text(layout.home);
  std::filesystem::create_directories(home);
  testkit::lay_out_home(
      home,
      {.perches = layout.perches,
       .changelog = layout.changelog ? std::optional(testkit::kFixtureChangelog) : std::nullopt,
       .sentinel = layout.sentinel_version
                       ? std::optional(testkit::sentinel_text(*layout.sentinel_version))
                       : std::nullopt,
       .pid = layout.pid});
}

}  // namespace

int main(int argc, char** argv) {
  Layout layout;
  CLI::App app{"Lays out a kiv home as the tests' fixtures do.", "kiv_home_layout"};
  app.add_option("home", layout.home, "the home directory (created when missing)")->required();
  app.add_flag("--changelog", layout.changelog, "write the fixture CHANGELOG.md");
  app.add_option("--sentinel", layout.sentinel_version,
                 "write the sentinel for VERSION (replaces it)");
  app.add_option("--perch", layout.perches, "lay out the ordinary perch ID (repeatable)")
      ->check(kUtf8Id);
  app.add_option("--pid", layout.pid, "the process the perches name (default: this one)");
  try {
    platform::CommandLine command_line(argc, argv);
    app.parse(command_line.argc(), command_line.argv());
  } catch (const std::system_error& unreadable) {
    std::cerr << "kiv_home_layout: " << unreadable.what() << '\n';
    return 2;
  } catch (const CLI::ParseError& refused) {
    // --help is a ParseError too, and exits 0.
    return app.exit(refused) == 0 ? 0 : 2;
  }
  try {
    lay_out(layout);
  } catch (const std::exception& failure) {
    std::cerr << "kiv_home_layout: " << failure.what() << '\n';
    return 1;
  }
  return 0;
}
