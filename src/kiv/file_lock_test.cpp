/*
 * Checks that a held FileLock keeps out a second holder until it is destroyed, and that a failure
 * to open the lock file surfaces as an error naming the call.
 */
#include "kiv/file_lock.h"

#include <string_view>
#include <system_error>

#include "kiv/test_home.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace kiv {
namespace {

UNIT_TEST(file_lock_excludes_a_second_holder_until_released) {
  const testing::TempHome home;
  const auto path = home.path() / "state.lock";
  {
    const auto first = FileLock::acquire(path, LockWait::block);
    CHECK(first.has_value());
    CHECK(platform::path_exists(path));
    // One process is enough to test this: each acquire opens the path anew, and flock treats
    // separate opens as rival holders.
    CHECK_MSG(!FileLock::acquire(path, LockWait::no_wait), "second holder while held");
  }
  // The inner scope has ended, so the first lock's descriptor is closed and its lock released.
  CHECK_MSG(FileLock::acquire(path, LockWait::no_wait).has_value(), "lock free after release");
}

UNIT_TEST(file_lock_open_failure_names_the_call) {
  const testing::TempHome home;
  try {
    FileLock::acquire(home.path() / "no-such-dir" / "state.lock", LockWait::block);
  } catch (const std::system_error& error) {
    CHECK_MSG(std::string_view(error.what()).starts_with("open "), "got: {}", error.what());
    return;
  }
  // Reached only when nothing was thrown, since the handler returns.
  testrunner::fail("locking in a missing directory must throw");
}

}  // namespace
}  // namespace kiv
