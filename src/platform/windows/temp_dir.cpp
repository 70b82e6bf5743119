#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/detail/temp_dir_backend.h"
#include "platform/environment.h"
#include "platform/temp_dir.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_text_windows.h"

namespace platform {
namespace {

bool names_directory(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// `path` in the extended form (\\?\C:\..., \\?\UNC\server\share\...) that
// Windows takes past MAX_PATH: absolute, with backslashes, without "." and
// "..", and without a separator at its end.
std::wstring extended(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (!text.starts_with(LR"(\\?\)")) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    text = (error ? path : absolute).lexically_normal().wstring();
    std::replace(text.begin(), text.end(), L'/', L'\\');
    text = text.starts_with(LR"(\\)") ? LR"(\\?\UNC\)" + text.substr(2) : LR"(\\?\)" + text;
  }
  while (text.size() > 7 && text.back() == L'\\') text.pop_back();
  return text;
}

// An extended path as messages name it: without its prefix.
std::filesystem::path shown_path(std::wstring_view path) {
  if (path.starts_with(LR"(\\?\UNC\)"))
    return LR"(\\)" + std::wstring(path.substr(8));
  if (path.starts_with(LR"(\\?\)"))
    path.remove_prefix(4);
  return std::wstring(path);
}

std::string shown(std::wstring_view path) {
  return path_text(shown_path(path));
}

bool same_path(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Where an opened object is, as the system resolves it: its volume and its
// path on that volume (FileNameInfo, which, unlike GetFinalPathNameByHandleW
// under Wine, holds past MAX_PATH).
struct Place {
  DWORD volume = 0;
  std::wstring name;

  /// Whether this is `parent`'s entry `entry`.
  bool is_entry_of(const Place& parent, std::wstring_view entry) const {
    return volume == parent.volume && same_path(name, parent.name + L'\\' + std::wstring(entry));
  }
};

// The place of what `handle`, opened at `path`, has open. Throws
// std::system_error naming the failed call and `path`.
Place place_of(HANDLE handle, const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(handle, &information) == 0) {
    const DWORD error = ::GetLastError();
    throw windows_error("GetFileInformationByHandle " + shown(path), error);
  }
  // FILE_NAME_INFO: its length, then the name; no path is longer than
  // 32767 characters.
  std::vector<std::uint32_t> buffer((sizeof(DWORD) + 32768 * sizeof(wchar_t)) / 4 + 1);
  if (::GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                     static_cast<DWORD>(buffer.size() * 4)) == 0) {
    const DWORD error = ::GetLastError();
    throw windows_error("GetFileInformationByHandleEx " + shown(path) + " (name)", error);
  }
  const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  Place place{information.dwVolumeSerialNumber,
              std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t))};
  while (!place.name.empty() && place.name.back() == L'\\') place.name.pop_back();
  return place;
}

// How an entry is opened: a directory pinned (no FILE_SHARE_DELETE), so that
// it cannot be renamed or replaced while the removal works below it by
// path, and listable; any other entry shared.
enum class Hold { pinned, shared };

// One entry of the tree, opened as itself: a link or junction, never what
// it names (as far as the system keeps to that: see TreeRemover).
struct OpenEntry {
  UniqueHandle handle;
  DWORD attributes = 0;  // of the opened object
  Place place;           // of the opened object

  bool directory() const {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  }
};

// Empties and removes directories judging each entry on the object opened
// for it, not on a name looked up before: an entry is opened with
// FILE_FLAG_OPEN_REPARSE_POINT, so that a symbolic link, junction or mounted
// volume is removed itself and never entered, and it must be where its
// directory holds its name. A system that opens what a link names even so
// (Wine, whose links are the host's symbolic links: it lists a link to a
// file as a file, and deleting either kind deletes what it names) shows the
// object elsewhere: the entry is then left as it is, and named. Read-only
// entries lose the attribute first, as rmdir /s /q does. Records the first
// failure and goes on.
class TreeRemover {
 public:
  explicit TreeRemover(TreeRemoval& removal) : removal_(removal) {}

  /// Opens `path` as itself; none when it is gone (as good as removed) or
  /// cannot be opened (the failure recorded).
  std::optional<OpenEntry> open(const std::wstring& path, Hold hold) {
    const bool pinned = hold == Hold::pinned;
    const DWORD access =
        DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | (pinned ? FILE_LIST_DIRECTORY : 0);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (pinned ? 0 : FILE_SHARE_DELETE);
    OpenEntry entry;
    entry.handle = UniqueHandle(
        ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry.handle) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        fail("CreateFileW " + shown(path), error);
      return std::nullopt;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(entry.handle.get(), FileAttributeTagInfo, &tag,
                                       sizeof tag) == 0) {
      const DWORD error = ::GetLastError();
      fail("GetFileInformationByHandleEx " + shown(path) + " (attributes)", error);
      return std::nullopt;
    }
    entry.attributes = tag.FileAttributes;
    try {
      entry.place = place_of(entry.handle.get(), path);
    } catch (const std::system_error& error) {
      fail_with(error.what());
      return std::nullopt;
    }
    return entry;
  }

  /// Removes the directory opened as `entry` at `path` with all it holds.
  void remove_directory(const OpenEntry& entry, const std::wstring& path) {
    if (!writable(entry, path))
      return;
    for (const auto& [name, listed] : names_in(entry, path))
      remove_entry(entry, path, name, listed);
    remove(entry, path);
  }

 private:
  // The names in the directory opened as `entry`, listed through its own
  // handle, and their attributes as the listing shows them.
  std::vector<std::pair<std::wstring, DWORD>> names_in(const OpenEntry& entry,
                                                       const std::wstring& path) {
    std::vector<std::pair<std::wstring, DWORD>> names;
    // FILE_ID_BOTH_DIR_INFO records hold LARGE_INTEGERs: 8-byte aligned.
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
    for (;;) {
      if (::GetFileInformationByHandleEx(entry.handle.get(), FileIdBothDirectoryInfo, buffer.data(),
                                         static_cast<DWORD>(buffer.size() * sizeof buffer[0])) ==
          0) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_NO_MORE_FILES)
          fail("GetFileInformationByHandleEx " + shown(path) + " (listing)", error);
        return names;
      }
      const auto* record = reinterpret_cast<const char*>(buffer.data());
      for (;;) {
        const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(record);
        std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..")
          names.emplace_back(std::move(name), info->FileAttributes);
        if (info->NextEntryOffset == 0)
          break;
        record += info->NextEntryOffset;
      }
    }
  }

  // Removes the entry `name` of the directory opened as `dir` at `dir_path`.
  void remove_entry(const OpenEntry& dir, const std::wstring& dir_path, const std::wstring& name,
                    DWORD listed) {
    const std::wstring path = dir_path + L'\\' + name;
    const bool listed_directory =
        (listed & FILE_ATTRIBUTE_DIRECTORY) != 0 && (listed & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    const auto entry = open(path, listed_directory ? Hold::pinned : Hold::shared);
    if (!entry)
      return;
    if (!entry->place.is_entry_of(dir.place, name)) {
      if (!removal_.error && !removal_.hazard)
        removal_.hazard = RemovalStop{RemovalHazard::leads_out_of_tree, shown_path(path),
                                      std::filesystem::path(entry->place.name)};
      return;
    }
    if (entry->directory())
      remove_directory(*entry, path);
    else if (writable(*entry, path))
      remove(*entry, path);
  }

  // Clears the read-only attribute of the opened entry itself, which a
  // delete would otherwise refuse. False when it cannot (recorded).
  bool writable(const OpenEntry& entry, const std::wstring& path) {
    if ((entry.attributes & FILE_ATTRIBUTE_READONLY) == 0)
      return true;
    FILE_BASIC_INFO basic{};  // times of 0 stay as they are
    basic.FileAttributes = entry.attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                                                FILE_ATTRIBUTE_REPARSE_POINT);
    if (basic.FileAttributes == 0)
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (::SetFileInformationByHandle(entry.handle.get(), FileBasicInfo, &basic, sizeof basic) ==
        0) {
      const DWORD error = ::GetLastError();
      fail("SetFileInformationByHandle " + shown(path) + " (read-only attribute)", error);
      return false;
    }
    return true;
  }

  // Marks the opened entry deleted; it goes when its handle closes.
  void remove(const OpenEntry& entry, const std::wstring& path) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (::SetFileInformationByHandle(entry.handle.get(), FileDispositionInfo, &disposition,
                                     sizeof disposition) == 0) {
      const DWORD error = ::GetLastError();
      fail("SetFileInformationByHandle " + shown(path) + " (delete)", error);
    }
  }

  // Records the failure of `what` with `error`, taken from GetLastError
  // before anything else could change it. Only the first is kept: a
  // directory that holds what was left is not empty because of it.
  void fail(const std::string& what, DWORD error) { fail_with(windows_error(what, error).what()); }

  void fail_with(std::string text) {
    if (!removal_.error && !removal_.hazard)
      removal_.error = std::move(text);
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
  removal.root = root;
  const std::wstring path = extended(root);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Already gone is as good as removed.
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      removal.error = windows_error("GetFileAttributesW " + path_text(root), error).what();
    return removal;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    removal.hazard = RemovalStop{RemovalHazard::root_not_directory, root, {}};
    return removal;
  }
  TreeRemover remover(removal);
  const auto entry = remover.open(path, Hold::pinned);
  if (!entry)
    return removal;
  // The tree must be where its parent, as the system resolves it, holds its
  // name: a link in its place that the system followed all the same leads
  // elsewhere.
  const std::size_t last = path.rfind(L'\\');
  std::wstring parent = path.substr(0, last);
  // A drive or share opens as the volume without its root's separator.
  const std::wstring_view below_prefix =
      std::wstring_view(parent).substr(parent.starts_with(LR"(\\?\UNC\)") ? 8 : 4);
  if (std::count(below_prefix.begin(), below_prefix.end(), L'\\') <
      (parent.starts_with(LR"(\\?\UNC\)") ? 2 : 1))
    parent += L'\\';
  const UniqueHandle parent_handle(::CreateFileW(
      parent.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!parent_handle) {
    const DWORD error = ::GetLastError();
    removal.error = windows_error("CreateFileW " + shown(parent), error).what();
    return removal;
  }
  Place parent_place;
  try {
    parent_place = place_of(parent_handle.get(), parent);
  } catch (const std::system_error& error) {
    removal.error = error.what();
    return removal;
  }
  if (!entry->directory() || !entry->place.is_entry_of(parent_place, path.substr(last + 1))) {
    removal.hazard = RemovalStop{RemovalHazard::root_leads_elsewhere, root,
                                 std::filesystem::path(entry->place.name)};
    return removal;
  }
  remover.remove_directory(*entry, path);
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
