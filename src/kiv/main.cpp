// kiv's command line: parses the subcommand and hands it the context
// resolved from the environment.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <system_error>

#include "kiv/context.h"
#include "kiv/diagnostic.h"
#include "kiv/hook_idle.h"
#include "kiv/hook_payload.h"
#include "kiv/version_remind.h"
#include "platform/command_line.h"
#include "platform/standard_streams.h"
#include "platform/timed_read.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kFailure = 1;
constexpr std::array<std::string_view, 2> kSubcommands = {"hook-idle", "version-remind"};
// Lines of the parser's own messages may quote arguments; they are cut too.
constexpr std::size_t kUsageLineLimit = 300;

std::optional<kiv::KivContext> context_or_report(std::string_view command) {
  auto context = kiv::resolve_context(kiv::process_environment, KIV_BUILD_VERSION);
  if (!context)
    std::cerr << "kiv: " << command << ": neither QRX_HOME nor HOME is set\n";
  return context;
}

// A Stop hook must never fail its host, so every path exits 0.
int hook_idle() {
  try {
    if (const auto context = context_or_report("hook-idle")) {
      kiv::run_hook_idle(
          *context,
          [](const kiv::Deadline& deadline) {
            return kiv::read_payload(platform::kStandardInput, "stdin", deadline);
          },
          std::cerr);
    }
  } catch (const std::exception& error) {
    std::cerr << "kiv: hook-idle: " << kiv::describe_error(error) << '\n';
  }
  return 0;
}

int version_remind(const std::string& version) {
  const auto context = context_or_report("version-remind");
  if (!context)
    return kiv::kRemindRefused;
  return kiv::run_version_remind(*context, version, std::cerr);
}

// The parser only says "A subcommand is required" for a word it does not
// know; the user needs to hear which word.
std::optional<std::string_view> unknown_subcommand(int argc, char** argv) {
  if (argc < 2)
    return std::nullopt;
  const std::string_view first = argv[1];
  if (first.empty() || first.starts_with('-') ||
      std::find(kSubcommands.begin(), kSubcommands.end(), first) != kSubcommands.end()) {
    return std::nullopt;
  }
  return first;
}

// Shows the parser's message for `error` with every line cut to size; returns
// its exit status: help and --version 0, every real usage error 2.
int report_parse_result(const CLI::App& app, const CLI::ParseError& error) {
  std::ostringstream messages;
  const int status = app.exit(error, std::cout, messages);
  std::istringstream lines(messages.str());
  for (std::string line; std::getline(lines, line);)
    std::cerr << kiv::excerpt(line, kUsageLineLimit) << '\n';
  return status == 0 ? 0 : kUsageError;
}

// Help and --version write to stdout; a write that failed there (a full
// disk, say) must not pass as success.
int with_stdout_flushed(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good())
    return status;
  std::cerr << "kiv: write stdout: " << std::strerror(errno) << '\n';
  return status == 0 ? kFailure : status;
}

int run(int argc, char** argv) {
  if (const auto word = unknown_subcommand(argc, argv)) {
    std::cerr << "kiv: unknown subcommand '" << kiv::excerpt(*word)
              << "'; expected hook-idle or version-remind\nRun with --help for more information.\n";
    return kUsageError;
  }
  CLI::App app{"kiv: session companion hooks and version reminders", "kiv"};
  app.set_version_flag("--version", KIV_BUILD_VERSION);
  app.require_subcommand(1);
  auto* hook = app.add_subcommand("hook-idle", "Stop hook: reads the hook payload on stdin");
  auto* remind = app.add_subcommand("version-remind", "Record VERSION as the last seen version");
  std::string version;
  remind->add_option("version", version, "A semantic version, e.g. 1.10.10")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return report_parse_result(app, error);
  }
  if (hook->parsed())
    return hook_idle();
  return version_remind(version);
}

}  // namespace

int main(int argc, char** argv) {
  // A diagnostic whose reader is gone must not kill kiv before its work is
  // done: the failed write is dropped instead. Messages are bytes as on
  // every platform.
  try {
    platform::prepare_standard_streams();
  } catch (const std::system_error& error) {
    std::cerr << "kiv: " << error.what() << '\n';
  }
  int status = kFailure;
  try {
    platform::CommandLine command_line(argc, argv);
    status = run(command_line.argc(), command_line.argv());
  } catch (const std::exception& error) {
    std::cerr << "kiv: " << kiv::describe_error(error) << '\n';
  }
  return with_stdout_flushed(status);
}
