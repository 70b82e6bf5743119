#pragma once
// The block reference file the block case compares kiv's reason with: read
// as every other file the suite reads is, and the notes that say where the
// suite looks for it and how to write it again, in the tree the suite runs in.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

/// The variable that names the command that writes the reference file again
/// in the tree the suite runs in (version_changelog_add_tests sets it for a
/// parent's REFERENCE_GENERATOR); unset or empty: kiv's own generator.
inline constexpr const char* kRegenerateVariable = "VERSION_CHANGELOG_REGENERATE";

/// The variable that names the directory the block case is meant to run
/// from, where the reference file lies (version_changelog_add_tests sets it
/// with the command above); unset or empty: the repository's root.
inline constexpr const char* kRunFromVariable = "VERSION_CHANGELOG_RUN_FROM";

/// The most the suite reads of the reference file: far more than any block.
inline constexpr std::size_t kBlockReferenceLimit = std::size_t{1} << 20;

/// The reference file as the working directory holds it.
struct BlockReference {
  std::optional<std::string> bytes;  ///< its content; none when absent or not read
  /// Why what is there is not read (a FIFO, a device, a directory, larger
  /// than kBlockReferenceLimit, no permission), in the reader's words naming
  /// the path; none when it was read or nothing is there.
  std::optional<std::string> problem;
};

/// Reads testkit::kBlockReferencePath relative to the working directory as a
/// regular file (a symbolic link to one is followed), never opening a FIFO
/// or device to wait on it or read it without end, and at most
/// kBlockReferenceLimit bytes. Never throws but for lack of memory.
BlockReference read_block_reference();

/// The sentence that ends the block case's reference notes: " Regenerate
/// via `COMMAND`.", COMMAND from kRegenerateVariable when set and not
/// empty, else kiv's own generator test. Never throws but for lack of memory.
std::string regenerate_hint();

/// Where `reference_case`, when among `names`, looks for the reference file,
/// said once before the cases when it is not read there: relative to the
/// working directory, which is named, with what keeps it from being read,
/// or, when nothing is there, the directory to run from (kRunFromVariable,
/// else the repository's root) or, when the suite runs there already, the
/// command that writes it. None when the file is read or the case does not
/// run. Never throws but for lack of memory.
std::optional<std::string> reference_location_note(const std::vector<std::string>& names,
                                                   std::string_view reference_case);

/// The variables a rerun of the block case needs to say the same notes:
/// kRegenerateVariable and kRunFromVariable, each when set and not empty,
/// as (name, value). Never throws but for lack of memory.
std::vector<std::pair<std::string, std::string>> reference_rerun_environment();

}  // namespace support
