#include <windows.h>

#include <random>
#include <system_error>

#include "platform/detail/temp_dir_backend.h"
#include "platform/environment.h"
#include "platform/temp_dir.h"
#include "platform/wide_text_windows.h"

namespace platform {
namespace {

bool names_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Empties and removes directories without ever entering a reparse point
// (symbolic link, junction, mounted volume): such an entry is removed
// itself, never what it names. Records the first failure and goes on.
class TreeRemover {
 public:
  explicit TreeRemover(TreeRemoval& removal) : removal_(removal) {}

  void remove_directory(const std::filesystem::path& dir) {
    empty(dir);
    if (::RemoveDirectoryW(dir.c_str()) == 0)
      fail("RemoveDirectoryW " + path_text(dir));
  }

 private:
  void empty(const std::filesystem::path& dir) {
    WIN32_FIND_DATAW entry;
    const HANDLE search = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &entry,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      fail("FindFirstFileExW " + path_text(dir));
      return;
    }
    // The search handle is closed however the loop ends.
    const std::unique_ptr<void, decltype(&::FindClose)> owned(search, &::FindClose);
    do {
      const std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..")
        continue;
      remove_entry(dir / entry.cFileName, entry.dwFileAttributes);
    } while (::FindNextFileW(search, &entry) != 0);
    if (::GetLastError() != ERROR_NO_MORE_FILES)
      fail("FindNextFileW " + path_text(dir));
  }

  void remove_entry(const std::filesystem::path& path, DWORD attributes) {
    // A read-only file or link cannot be deleted until it is writable.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) == 0) {
      fail("SetFileAttributesW " + path_text(path));
      return;
    }
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // RemoveDirectoryW and DeleteFileW remove a link, not its target.
      if ((directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) == 0)
        fail((directory ? "RemoveDirectoryW " : "DeleteFileW ") + path_text(path));
      return;
    }
    if (directory) {
      remove_directory(path);
      return;
    }
    if (::DeleteFileW(path.c_str()) == 0)
      fail("DeleteFileW " + path_text(path));
  }

  void fail(const std::string& what) {
    if (!removal_.error)
      removal_.error = windows_error(what).what();
  }

  TreeRemoval& removal_;
};

// Six characters, as mkdtemp gives on Linux.
std::string random_suffix() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device entropy;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kLetters[pick(entropy)];
  return suffix;
}

}  // namespace

std::filesystem::path temporary_directory() {
  // TMPDIR first, as on Linux; then Windows' own choice (TMP, TEMP, ...).
  if (const auto tmpdir = get_env("TMPDIR"); tmpdir && !tmpdir->empty()) {
    const std::filesystem::path path(to_wide(*tmpdir, "TMPDIR"));
    if (!names_directory(path))
      throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                              "temporary directory " + *tmpdir);
    return path;
  }
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH)
    throw windows_error("GetTempPathW");
  return std::filesystem::path(std::wstring(buffer, length));
}

// The directory made at `root` is not told apart on Windows
// (make_private_directory records no identity).
TreeRemoval remove_tree_on_one_file_system(const std::filesystem::path& root,
                                           const std::optional<DirectoryIdentity>& /*made*/) {
  TreeRemoval removal;
  const DWORD attributes = ::GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Already gone is as good as removed.
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      removal.error = windows_error("GetFileAttributesW " + path_text(root), error).what();
    return removal;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    removal.error = path_text(root) + " is not a directory (a link is never followed)";
    return removal;
  }
  TreeRemover(removal).remove_directory(root);
  return removal;
}

detail::MadeDirectory detail::make_private_directory(std::string_view prefix) {
  const std::filesystem::path parent = temporary_directory();
  // Like mkdtemp: a new name, tried again only when it is already taken.
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path candidate =
        parent / to_wide(std::string(prefix) + random_suffix(), "temporary directory name");
    if (::CreateDirectoryW(candidate.c_str(), nullptr) != 0)
      return {candidate, std::nullopt};
    if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100)
      throw windows_error("CreateDirectoryW " + path_text(candidate));
  }
}

}  // namespace platform
