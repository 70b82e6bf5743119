#include "support/test_home.h"

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <system_error>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "platform/sqlite.h"
#include "platform/temp_dir.h"
#include "runner/case_context.h"
#include "runner/check.h"
#include "support/text.h"
#include "testkit/removal_words.h"

namespace support {

TestHome::TestHome()
    : dir_(testkit::temp_dir("version_changelog-")),
      exceptions_at_creation_(std::uncaught_exceptions()) {}

TestHome::~TestHome() {
  // A failed case's home is the evidence of what kiv did: under --diagnose
  // it stays for the user to open. An interrupted run still cleans up.
  const bool failing = std::uncaught_exceptions() > exceptions_at_creation_;
  if (failing && runner::diagnosing() && platform::interrupt_signal() == 0) {
    dir_.keep();
    runner::case_diagnose("test home kept: " + dir_.path().string() + '\n');
    return;
  }
  // A home that stays is a leak of the case's, never left silently.
  const platform::TreeRemoval removal = dir_.remove();
  if (!removal.nothing_left()) {
    runner::case_left_behind(fmt::format("test home {} is left behind: {}",
                                         platform::path_text(dir_.path()),
                                         testkit::left_behind_reason(removal)));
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

namespace {

// A home's fixtures and a spool need a few pages; a probe of this size finds
// a file system with no room for them.
constexpr std::size_t kProbeBytes = 64 * 1024;

// What an error making a home in the temporary directory says about it.
std::string what_is_wrong(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory)
    return "it does not exist";
  if (error == std::errc::not_a_directory)
    return "it is not a directory";
  if (error == std::errc::permission_denied || error == std::errc::read_only_file_system ||
      error == std::errc::operation_not_permitted)
    return "it is not writable";
  if (error == std::errc::no_space_on_device)
    return "it has no space left";
  return error.message();
}

}  // namespace

std::optional<std::string> home_room_problem() {
  // Set but empty counts as unset; the runner drops it when it starts, so
  // the default directory is probed then, by the first case.
  const auto named = platform::get_env("TMPDIR");
  if (named && named->empty())
    return std::nullopt;
  try {
    const platform::TempDir probe = testkit::temp_dir(kHomePrefix);
    platform::write_file(probe.path() / "probe", std::string(kProbeBytes, '\0'));
    return std::nullopt;
  } catch (const std::system_error& error) {
    return fmt::format(
        "test homes cannot be made in the temporary directory {}: {} ({}); set TMPDIR to a "
        "writable directory with free space (for example TMPDIR=/tmp)",
        display_text(named.value_or("/tmp")), what_is_wrong(error.code()),
        display_text(error.what()));
  }
}

std::optional<std::string> read_home_file(const std::filesystem::path& home,
                                          const std::filesystem::path& relative,
                                          runner::SourceLocation where) {
  try {
    return platform::read_regular_file_below(home, relative, kHomeFileLimit);
  } catch (const platform::NotRegularFile& refused) {
    runner::fail(refused.what(), where);
  } catch (const platform::InputTooLarge& refused) {
    runner::fail(refused.what(), where);
  }
}

bool home_file_exists(const std::filesystem::path& home, const std::filesystem::path& relative,
                      runner::SourceLocation where) {
  try {
    return platform::regular_file_below(home, relative);
  } catch (const platform::NotRegularFile& refused) {
    runner::fail(refused.what(), where);
  }
}

}  // namespace support
