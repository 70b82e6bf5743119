// Lays out a kiv home from the command line, as the tests' fixtures do, for
// scripts (the benchmarks) that must not re-type the layout:
//   kiv_home_layout HOME [--changelog] [--sentinel VERSION] [--perch ID]... [--pid PID]
// HOME is created when missing. Exits 0 when all was written, 1 with the
// reason on stderr when a write failed, 2 on a usage error.

#include <CLI/CLI.hpp>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "testkit/kiv_home.h"
#include "testkit/shared_texts.h"

namespace {

struct Layout {
  std::filesystem::path home;
  bool changelog = false;
  std::optional<std::string> sentinel_version;
  std::vector<std::string> perches;
  std::optional<unsigned> pid;
};

void lay_out(const Layout& layout) {
  std::filesystem::create_directories(layout.home);
  if (layout.changelog)
    platform::write_file(layout.home / testkit::kChangelogFile, testkit::kFixtureChangelog);
  if (layout.sentinel_version)
    platform::write_file(layout.home / testkit::kSentinelFile,
                         testkit::sentinel_text(*layout.sentinel_version));
  for (const auto& id : layout.perches)
    testkit::lay_out_perch(layout.home, id, testkit::kListenPerch, layout.pid);
}

}  // namespace

int main(int argc, char** argv) {
  Layout layout;
  CLI::App app{"Lays out a kiv home as the tests' fixtures do.", "kiv_home_layout"};
  app.add_option("home", layout.home, "the home directory (created when missing)")->required();
  app.add_flag("--changelog", layout.changelog, "write the fixture CHANGELOG.md");
  app.add_option("--sentinel", layout.sentinel_version,
                 "write the sentinel for VERSION (replaces it)");
  app.add_option("--perch", layout.perches, "lay out the ordinary perch ID (repeatable)");
  app.add_option("--pid", layout.pid, "the process the perches name (default: this one)");
  try {
    app.parse(argc, argv);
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
