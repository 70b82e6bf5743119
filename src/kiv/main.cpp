// kiv's command line: parses the subcommand and hands it the context
// resolved from the environment.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "kiv/context.h"
#include "kiv/hook_idle.h"
#include "kiv/hook_payload.h"
#include "kiv/version_remind.h"

namespace {

constexpr int kUsageError = 2;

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
          *context, [] { return kiv::read_to_end(STDIN_FILENO, "stdin"); }, std::cerr);
    }
  } catch (const std::exception& error) {
    std::cerr << "kiv: hook-idle: " << error.what() << '\n';
  }
  return 0;
}

int version_remind(const std::string& version) {
  const auto context = context_or_report("version-remind");
  if (!context)
    return kiv::kRemindRefused;
  return kiv::run_version_remind(*context, version, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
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
    // Help and --version exit 0 on stdout; every real usage error exits 2.
    const int status = app.exit(error);
    return status == 0 ? 0 : kUsageError;
  }
  if (hook->parsed())
    return hook_idle();
  return version_remind(version);
}
