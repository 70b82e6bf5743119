// TempDir on Windows: removal takes read-only files and never enters a link.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_io.h"
#include "platform/temp_dir.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

// The inner block ends the TempDir, which runs the removal; the path copied out of it lets the
// last check look at the disk afterwards.
UNIT_TEST(windows_temp_dir_removes_read_only_files_and_nested_directories) {
  std::filesystem::path path;
  {
    const platform::TempDir dir("vc-windows-test-");
    path = dir.path();
    CHECK_MSG(std::filesystem::is_directory(path), "the directory exists");
    std::filesystem::create_directories(dir / "a" / "b");
    platform::write_file(dir / "a" / "b" / "locked.txt", "content");
    // DeleteFileW refuses a file with this attribute, so a removal that did no more than delete
    // would leave the file and both directories above it.
    CHECK_MSG(::SetFileAttributesW((dir / "a" / "b" / "locked.txt").c_str(),
                                   FILE_ATTRIBUTE_READONLY) != 0,
              "SetFileAttributesW: {}", ::GetLastError());
  }
  CHECK_MSG(!std::filesystem::exists(path), "removed with its read-only file");
}

UNIT_TEST(windows_temp_dir_removes_a_link_but_not_what_it_names) {
  // Declared outside the inner block, so that it and keep.txt still exist when the other directory
  // has been removed.
  const platform::TempDir outside("vc-windows-outside-");
  platform::write_file(outside / "keep.txt", "kept");
  std::filesystem::path path;
  {
    const platform::TempDir dir("vc-windows-test-");
    path = dir.path();
    const auto link = dir / "link";
    if (::CreateSymbolicLinkW(
            link.c_str(), outside.path().c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0)
      runner::skip("cannot make a directory symbolic link here (error " +
                   std::to_string(::GetLastError()) + ")");
  }
  CHECK_MSG(!std::filesystem::exists(path), "removed with its link");
  // Reads the file by its own path, not through the link; it would be gone had the removal entered
  // the link.
  CHECK_EQ(platform::read_file(outside / "keep.txt"), std::optional<std::string>("kept"),
           "what the link named is untouched");
}

}  // namespace
