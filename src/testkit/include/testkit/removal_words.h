#pragma once
// What a removal of a temporary directory left behind, in the words the
// suite and the unit tests say it.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/temp_dir.h"

namespace testkit {

/// Why the tree is still there, its parts joined by "; ": what stands at the
/// root ("ROOT is now a symbolic link to T, not the directory made there,
/// left as it is"), where the directory made there went, each mount left
/// inside, and the first failure. Empty when nothing is left. Never throws
/// but std::bad_alloc.
std::string left_behind_reason(const platform::TreeRemoval& removal);

/// A TempDir's last-resort notice (platform::LeftBehindNotice): "warning:
/// cannot remove temporary directory PATH: REASON\n". Never throws but
/// std::bad_alloc.
std::string temp_dir_left_notice(const std::filesystem::path& directory,
                                 const platform::TreeRemoval& left);

/// A TempDir named PREFIX and six random characters in the temporary
/// directory, whose end says what it leaves with temp_dir_left_notice.
/// Throws as the TempDir constructor does.
platform::TempDir temp_dir(std::string_view prefix);

}  // namespace testkit
