#pragma once
// Text crossing to and from Windows APIs: UTF-8 inside the program, UTF-16 at
// the system boundary. Windows builds only.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

/// `text` (UTF-8) as UTF-16. Throws std::system_error ("MultiByteToWideChar
/// WHAT: ...") when `text` is not valid UTF-8.
std::wstring to_wide(std::string_view text, std::string_view what);

/// `text` (UTF-16) as UTF-8. Throws std::system_error ("WideCharToMultiByte
/// WHAT: ...") when `text` holds an unpaired surrogate.
std::string from_wide(std::wstring_view text, std::string_view what);

/// `path` (UTF-16 inside) as UTF-8, for messages, as on Linux. Throws like
/// from_wide.
std::string path_text(const std::filesystem::path& path);

/// A std::system_error for the Windows error `error` (default: this thread's
/// last error) whose text starts with `what`, followed by ": " and the reason.
std::system_error windows_error(const std::string& what, unsigned long error);
std::system_error windows_error(const std::string& what);

}  // namespace platform
