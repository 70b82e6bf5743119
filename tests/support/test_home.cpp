#include "support/test_home.h"

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <system_error>

#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "platform/sqlite.h"
#include "platform/temp_dir.h"
#include "runner/check.h"
#include "runner/runner.h"

namespace support {

TestHome::TestHome()
    : dir_("version_changelog-"), exceptions_at_creation_(std::uncaught_exceptions()) {}

TestHome::~TestHome() {
  // A failed case's home is the evidence of what kiv did: under --diagnose
  // it stays for the user to open. An interrupted run still cleans up.
  const bool failing = std::uncaught_exceptions() > exceptions_at_creation_;
  if (failing && runner::diagnosing() && platform::interrupt_signal() == 0) {
    dir_.keep();
    runner::case_diagnosis() << "test home kept: " << dir_.path().string() << '\n';
  }
}

namespace {

constexpr std::string_view kHomePrefix = "version_changelog-";
// mkdtemp's six random characters.
constexpr std::size_t kHomeUniquePart = 6;
// The longest database path a case leads kiv to open in its home: the
// companion perch's spool, and room for a writer's temporary beside it
// (".spool.db.new-PID-RANDOM" is 24 bytes longer than "spool.db").
constexpr std::string_view kLongestSpool = "kivery/test-live-psyche/spool.db";
constexpr std::size_t kTemporaryRoom = 32;

}  // namespace

std::optional<std::string> home_path_problem() {
  std::filesystem::path temp;
  try {
    temp = platform::temporary_directory();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::error_code error;
  const auto canonical = std::filesystem::canonical(temp, error);
  const std::string directory = (error ? temp : canonical).string();
  // TMPDIR/version_changelog-XXXXXX/kivery/...
  const std::size_t below =
      1 + kHomePrefix.size() + kHomeUniquePart + 1 + kLongestSpool.size() + kTemporaryRoom;
  const std::size_t limit = platform::sqlite_database_path_limit();
  if (directory.size() + below <= limit)
    return std::nullopt;
  return fmt::format(
      "the temporary directory {} is {} bytes long: database paths in the test homes there "
      "would reach {} bytes, past the {} bytes SQLite accepts, and kiv could not keep its "
      "spool; set TMPDIR to a directory of at most {} bytes (for example TMPDIR=/tmp)",
      directory, directory.size(), directory.size() + below, limit,
      limit > below ? limit - below : 0);
}

std::optional<std::string> read_home_file(const std::filesystem::path& home,
                                          const std::filesystem::path& relative,
                                          std::source_location where) {
  try {
    return platform::read_regular_file_below(home, relative, kHomeFileLimit);
  } catch (const platform::NotRegularFile& refused) {
    runner::fail(refused.what(), where);
  } catch (const platform::InputTooLarge& refused) {
    runner::fail(refused.what(), where);
  }
}

bool home_file_exists(const std::filesystem::path& home, const std::filesystem::path& relative,
                      std::source_location where) {
  try {
    return platform::regular_file_below(home, relative);
  } catch (const platform::NotRegularFile& refused) {
    runner::fail(refused.what(), where);
  }
}

}  // namespace support
