/*
 * Converts text between UTF-8 and the wide strings Windows calls take, and wraps Windows error
 * codes in std::system_error. Each conversion calls the API twice, first for the output length and
 * then to fill a string of that size. If either call fails, it throws an error naming the API and
 * the caller's `what`.
 */
#include "platform/wide_text_windows.h"

#include <windows.h>

#include <climits>
#include <system_error>

namespace platform {

std::system_error windows_error(const std::string& what, unsigned long error) {
  return std::system_error(static_cast<int>(error), std::system_category(), what);
}

// Reads the calling thread's last error, so call it before another Windows call can replace that
// value.
std::system_error windows_error(const std::string& what) {
  return windows_error(what, ::GetLastError());
}

std::wstring to_wide(std::string_view text, std::string_view what) {
  // The API treats a zero input length as an error, so empty text is answered here.
  if (text.empty())
    return {};
  if (text.size() > INT_MAX)
    throw windows_error("MultiByteToWideChar " + std::string(what), ERROR_INVALID_PARAMETER);
  const int length = static_cast<int>(text.size());
  // Invalid UTF-8 is refused rather than replaced: a name that changes on the
  // way in would name another file or variable.
  const int wide_length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (wide_length == 0)
    throw windows_error("MultiByteToWideChar " + std::string(what));
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(),
                            wide_length) == 0)
    throw windows_error("MultiByteToWideChar " + std::string(what));
  return wide;
}

std::string from_wide(std::wstring_view text, std::string_view what) {
  if (text.empty())
    return {};
  if (text.size() > INT_MAX)
    throw windows_error("WideCharToMultiByte " + std::string(what), ERROR_INVALID_PARAMETER);
  const int length = static_cast<int>(text.size());
  // An unpaired surrogate fails here instead of becoming a replacement character, so path_text()
  // throws for a path that holds one.
  const int narrow_length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                                  length, nullptr, 0, nullptr, nullptr);
  if (narrow_length == 0)
    throw windows_error("WideCharToMultiByte " + std::string(what));
  std::string narrow(static_cast<std::size_t>(narrow_length), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, narrow.data(),
                            narrow_length, nullptr, nullptr) == 0)
    throw windows_error("WideCharToMultiByte " + std::string(what));
  return narrow;
}

std::string path_text(const std::filesystem::path& path) {
  return from_wide(path.native(), "path");
}

}  // namespace platform
