#pragma once
// What the shared TempDir (temp_dir.cpp) asks of each system's backend
// (posix/temp_dir.cpp, windows/temp_dir.cpp).

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/temp_dir.h"

namespace platform::detail {

/// A directory just made, and which one it is where the system can tell.
struct MadeDirectory {
  std::filesystem::path path;
  std::optional<DirectoryIdentity> identity;
};

/// Creates a new directory, private to this user, named `prefix` followed
/// by six random characters in temporary_directory(), and returns its path
/// and identity (none where the backend records none). Throws
/// std::system_error naming the temporary directory when it is unusable, or
/// the failed call and the path.
MadeDirectory make_private_directory(std::string_view prefix);

}  // namespace platform::detail
