#pragma once
// What the shared TempDir (temp_dir.cpp) asks of each system's backend
// (posix/temp_dir.cpp, windows/temp_dir.cpp).

#include <filesystem>
#include <string_view>

namespace platform::detail {

/// Creates a new directory, private to this user, named `prefix` followed
/// by six random characters in temporary_directory(), and returns its path.
/// Throws std::system_error naming the temporary directory when it is
/// unusable, or the failed call and the path.
std::filesystem::path make_private_directory(std::string_view prefix);

}  // namespace platform::detail
