#pragma once
// The block reference file the block case compares kiv's reason with: read
// as every other file the suite reads is, and the notes that say where the
// suite looks for it and how to write it again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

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
/// via `COMMAND`.", COMMAND kiv's own generator test. Never throws but for
/// lack of memory.
std::string regenerate_hint();

/// Where `reference_case`, when among `names`, looks for the reference file,
/// said once before the cases when it is not read there: relative to the
/// working directory, which is named, with what keeps it from being read,
/// or, when nothing is there, that the repository's root is the directory to
/// run from. None when the file is read or the case does not run. Never
/// throws but for lack of memory.
std::optional<std::string> reference_location_note(const std::vector<std::string>& names,
                                                   std::string_view reference_case);

}  // namespace support
