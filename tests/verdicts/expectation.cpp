#include "verdicts/expectation.h"

#include <fmt/format.h>

namespace verdicts {
namespace {

std::string with_home(std::string text, std::string_view home) {
  for (const std::string_view placeholder : {kHome, kPluginRoot}) {
    // The search resumes behind the inserted home, so a home that itself held the placeholder
    // could not loop forever: with "/tmp/a" put in at 0, the next search starts at 6.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + home.size())) {
      text.replace(at, placeholder.size(), home);
    }
  }
  return text;
}

// `text` with '/' for every '\' in the paths below `home`: the runs of
// characters other than white space that start with it. The Windows suite
// joins paths below a test home with its own separator, while what kiv
// wrote holds whichever it wrote; so both read as the table writes them.
std::string with_slashes_below(std::string text, std::string_view home) {
  for (std::size_t at = text.find(home); !home.empty() && at != std::string::npos;
       at = text.find(home, at)) {
    at += home.size();
    for (; at < text.size() && text[at] != ' ' && text[at] != '\n'; ++at) {
      if (text[at] == '\\')
        text[at] = '/';
    }
  }
  return text;
}

}  // namespace

Expectation passes() {
  return {.passes = true, .failure = ""};
}

Expectation fails(std::string_view message) {
  return {.passes = false, .failure = std::string(message)};
}

Expectation fails_equal(std::string_view message, std::string_view left, std::string_view right) {
  return {.passes = false,
          .failure = fmt::format("{}\n  left: {}\n right: {}", message, left, right)};
}

std::optional<std::string> mismatch(const SuiteOutcome& outcome, std::string_view name,
                                    const Expectation& expected) {
  const auto found = outcome.report.verdicts.find(std::string(name));
  if (found == outcome.report.verdicts.end()) {
    return fmt::format("no verdict for {} (suite {}, stderr: {})", name, outcome.status.describe(),
                       outcome.err);
  }
  const CaseVerdict& verdict = found->second;
  if (expected.passes) {
    if (verdict.event == "ok")
      return std::nullopt;
    return fmt::format("expected ok, got {}:\n{}", verdict.event, verdict.report);
  }
  if (verdict.event != "failed")
    return fmt::format("expected failed, got {}", verdict.event);
  const std::string home = latest_home(outcome).value_or("<no run>");
  std::string wanted = with_home(expected.failure, home);
  std::string got = verdict.failure;
  if (suite_system() == SuiteSystem::windows) {
    wanted = with_slashes_below(std::move(wanted), home);
    got = with_slashes_below(std::move(got), home);
  }
  if (got != wanted) {
    return fmt::format("report differs:\n--- expected\n{}\n--- got\n{}", wanted, verdict.failure);
  }
  if (!verdict.place)
    return fmt::format("report names no location:\n{}", verdict.report);
  return std::nullopt;
}

}  // namespace verdicts
