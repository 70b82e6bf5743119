#include "support/perch_fixtures.h"

#include "testkit/kiv_home.h"

namespace support {

void make_perch(const std::filesystem::path& home, std::string_view id) {
  testkit::lay_out_perch(home, id, testkit::kListenPerch);
}

void make_live_perch(const std::filesystem::path& home, std::string_view id) {
  testkit::lay_out_live_perch(home, id);
}

std::vector<std::filesystem::path> perch_dirs_in(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> dirs;
  std::error_code error;
  std::filesystem::directory_iterator entries(home / testkit::kKiveryDir, error);
  if (error)
    return dirs;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    if (error)
      break;
    // This overload answers false when the entry's status cannot be read, so one bad entry is
    // skipped without throwing.
    std::error_code unreadable;
    if (std::filesystem::is_directory(entries->path(), unreadable))
      dirs.push_back(entries->path());
  }
  return dirs;
}

}  // namespace support
