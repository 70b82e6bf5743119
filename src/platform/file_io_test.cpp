#include "platform/file_io.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/testdata/scratch_dir.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

namespace fs = std::filesystem;
using platform::read_file;
using platform::testing::ScratchDir;

// The names in `dir`, so a test can tell that no temporary was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Runs `write` and returns the text of the std::system_error it throws.
template <typename Write>
std::string system_error_of(Write write) {
  try {
    write();
  } catch (const std::system_error& error) {
    return error.what();
  }
  return "(no error)";
}

UNIT_TEST(file_io_write_then_read_gives_the_exact_bytes) {
  ScratchDir dir;
  const auto path = dir / "data";
  const std::string bytes("line\r\n\0\xFF no trailing line feed", 29);
  platform::write_file(path, bytes);
  CHECK_EQ(read_file(path), std::optional<std::string>(bytes), "bytes read back");
  platform::write_file(path, "");
  CHECK_EQ(read_file(path), std::optional<std::string>(""), "an empty file reads as empty");
}

UNIT_TEST(file_io_write_replaces_a_longer_file_whole) {
  ScratchDir dir;
  for (const bool atomically : {false, true}) {
    const auto path = dir / (atomically ? "atomic" : "plain");
    platform::write_file(path, std::string(1000, 'o'));
    if (atomically) {
      platform::write_file_atomically(path, "new");
    } else {
      platform::write_file(path, "new");
    }
    CHECK_EQ(read_file(path), std::optional<std::string>("new"), "atomically: {}", atomically);
  }
  CHECK_EQ(names_in(dir.path()).size(), std::size_t{2}, "no temporary file stays beside them");
}

UNIT_TEST(file_io_write_into_a_missing_directory_names_the_call_and_path) {
  ScratchDir dir;
  const auto path = dir / "missing" / "file";
  CHECK_EQ(system_error_of([&] {
             platform::write_file(path, "x");
           }).rfind("open " + path.string() + ": ", 0),
           std::size_t{0}, "write_file error names open and the path");
  const std::string atomic = system_error_of([&] { platform::write_file_atomically(path, "x"); });
  CHECK_MSG(atomic.starts_with("open " + (dir / "missing").string() + "/."),
            "write_file_atomically error names open and the temporary beside the path: {}", atomic);
  CHECK_MSG(names_in(dir.path()).empty(), "a failed write leaves nothing behind");
}

UNIT_TEST(file_io_read_of_missing_or_unreadable_paths_is_none) {
  ScratchDir dir;
  fs::create_directory(dir / "a_directory");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"absent", "a_directory", "dangling"}) {
    CHECK_EQ(read_file(dir / name), std::optional<std::string>(), "reading {}", name);
  }
}

UNIT_TEST(file_io_path_exists_follows_links) {
  ScratchDir dir;
  platform::write_file(dir / "file", "");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file", dir / "link_to_file");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Row {
    const char* name;
    bool exists;
  };
  for (const Row row : {Row{"file", true}, Row{"sub", true}, Row{"link_to_file", true},
                        Row{"dangling", false}, Row{"absent", false}}) {
    CHECK_EQ(platform::path_exists(dir / row.name), row.exists, "path_exists({})", row.name);
  }
}

}  // namespace
