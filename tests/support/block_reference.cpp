#include "support/block_reference.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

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

// The working directory, or none when it cannot be known.
std::optional<std::filesystem::path> current_directory() {
  std::error_code error;
  auto directory = std::filesystem::current_path(error);
  if (error)
    return std::nullopt;
  return directory;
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
    return {content->bytes, std::nullopt};
  } catch (const platform::NotRegularFile& refused) {
    return {std::nullopt, refused.what()};
  } catch (const platform::InputTooLarge& refused) {
    return {std::nullopt, refused.what()};
  } catch (const std::system_error& failure) {
    return {std::nullopt, failure.what()};
  }
}

std::string regenerate_hint() {
  return fmt::format(" Regenerate via `{}`.", kOwnGenerator);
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
      "note: {} reads {} relative to the working directory, {}, where it is not found: run from "
      "the repository's root to compare with it",
      reference_case, testkit::kBlockReferencePath, shown_here);
}

}  // namespace support
