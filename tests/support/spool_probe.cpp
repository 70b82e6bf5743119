#include "support/spool_probe.h"

#include "support/test_home.h"
#include "testkit/kiv_home.h"

namespace support {
namespace {

// Whether the spool of perch `id` is a regular file. Checked before SQLite
// opens it: SQLite would follow a link and block on a FIFO.
bool spool_exists(const std::filesystem::path& home, std::string_view id,
                  runner::SourceLocation where) {
  return home_file_exists(home, testkit::spool_path(home, id).lexically_relative(home), where);
}

}  // namespace

std::optional<std::string> spool_latest_version_change(const std::filesystem::path& home,
                                                       std::string_view id,
                                                       runner::SourceLocation where) {
  if (!spool_exists(home, id, where))
    return std::nullopt;
  return testkit::latest_version_change(testkit::spool_path(home, id));
}

std::int64_t spool_version_change_count(const std::filesystem::path& home, std::string_view id,
                                        runner::SourceLocation where) {
  if (!spool_exists(home, id, where))
    return 0;
  return testkit::count_version_changes(testkit::spool_path(home, id));
}

}  // namespace support
