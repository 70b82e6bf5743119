#include "support/block_reference.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/file_io.h"
#include "support/text.h"
#include "testkit/shared_texts.h"

namespace support {
namespace {

// kiv's own test that prints the canonical block, as this repository runs it.
constexpr std::string_view kOwnGenerator =
    "build/bin/kiv_tests --exact "
    "version_changelog::tests::print_canonical_block_reason_for_reference --ignored "
    "--nocapture";

// The value of `variable` when set and not empty.
std::optional<std::string> nonempty_variable(const char* variable) {
  auto value = platform::get_env(variable);
  if (!value || value->empty())
    return std::nullopt;
  return value;
}

// The working directory, or none when it cannot be known.
std::optional<std::filesystem::path> current_directory() {
  std::error_code error;
  auto directory = std::filesystem::current_path(error);
  if (error)
    return std::nullopt;
  return directory;
}

// Whether the suite runs in `directory` (links resolved where both can be).
bool runs_in(const std::filesystem::path& directory) {
  const auto here = current_directory();
  if (!here)
    return false;
  std::error_code error;
  const bool same = std::filesystem::equivalent(*here, directory, error);
  return error ? *here == directory : same;
}

// What to do when nothing is at the reference path: run where it lies, or,
// already there, write it.
std::string advice_for_absence() {
  const auto run_from = nonempty_variable(kRunFromVariable);
  if (!run_from)
    return "run from the repository's root";
  if (!runs_in(*run_from))
    return fmt::format("run from {}", display_text(*run_from));
  const auto command = nonempty_variable(kRegenerateVariable);
  return command ? fmt::format("write it with `{}`", display_text(*command)) : "write it there";
}

}  // namespace

BlockReference read_block_reference() {
  // Followed through a link to a regular file only: a FIFO or a device
  // there would hold the suite in open() or read without end.
  try {
    const auto content = platform::read_regular_file(
        std::filesystem::path(testkit::kBlockReferencePath), kBlockReferenceLimit);
    if (!content)
      return {};
    return {.bytes = content->bytes, .problem = std::nullopt};
  } catch (const platform::NotRegularFile& refused) {
    return {.bytes = std::nullopt, .problem = refused.what()};
  } catch (const platform::InputTooLarge& refused) {
    return {.bytes = std::nullopt, .problem = refused.what()};
  } catch (const std::system_error& failure) {
    return {.bytes = std::nullopt, .problem = failure.what()};
  }
}

std::string regenerate_hint() {
  const auto command = nonempty_variable(kRegenerateVariable);
  return fmt::format(" Regenerate via `{}`.",
                     command ? display_text(*command) : std::string(kOwnGenerator));
}

std::optional<std::string> reference_location_note(const std::vector<std::string>& names,
                                                   std::string_view reference_case) {
  if (std::find(names.begin(), names.end(), reference_case) == names.end())
    return std::nullopt;
  const BlockReference reference = read_block_reference();
  if (reference.bytes)
    return std::nullopt;
  const auto here = current_directory();
  const std::string shown_here =
      display_text(here ? platform::path_text(*here) : std::string("(unknown)"));
  if (reference.problem) {
    return fmt::format(
        "note: {} reads {} relative to the working directory, {}, where it cannot be read: {}",
        reference_case, testkit::kBlockReferencePath, shown_here, display_text(*reference.problem));
  }
  return fmt::format(
      "note: {} reads {} relative to the working directory, {}, where it is not found: {} to "
      "compare with it",
      reference_case, testkit::kBlockReferencePath, shown_here, advice_for_absence());
}

std::vector<std::pair<std::string, std::string>> reference_rerun_environment() {
  std::vector<std::pair<std::string, std::string>> environment;
  for (const char* variable : {kRegenerateVariable, kRunFromVariable}) {
    if (const auto value = nonempty_variable(variable))
      environment.emplace_back(variable, *value);
  }
  return environment;
}

}  // namespace support
