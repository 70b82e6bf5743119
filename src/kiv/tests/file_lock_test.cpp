/*
 * Checks that FileLock gives a path to one holder at a time, waits no longer than its patience,
 * and refuses to lock anything but a regular file. Acquire has two ways to fail: an empty result
 * means that somebody else holds the lock, while an exception means that the file could not be
 * used. A lock lasts as long as the returned object, so the tests release it by ending a scope or
 * resetting the optional.
 */
#include "kiv/file_lock.h"

#include <string_view>
#include <system_error>
#include <thread>

#include "kiv_tests/fixtures.h"
#include "kiv_tests/test_system.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace kiv {
namespace {

// Zero patience: a held lock is reported at once.
constexpr std::chrono::milliseconds kNoWait{0};

UNIT_TEST(file_lock_excludes_a_second_holder_until_released) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto path = home.path() / "state.lock";
  {
    const auto first = FileLock::acquire(path, kNoWait);
    CHECK(first.has_value());
    CHECK(platform::path_exists(path));
    // Both attempts come from the same process, so a lock owned by the process as a whole, such as
    // a classic fcntl lock, would wrongly let the second one in.
    CHECK_MSG(!FileLock::acquire(path, kNoWait), "second holder while held");
  }
  CHECK_MSG(FileLock::acquire(path, kNoWait).has_value(), "lock free after release");
}

UNIT_TEST(file_lock_open_failure_names_the_call) {
  const auto home = testkit::scratch_dir("kiv-test-");
  try {
    FileLock::acquire(home.path() / "no-such-dir" / "state.lock", kNoWait);
  } catch (const std::system_error& error) {
    CHECK_MSG(std::string_view(error.what()).starts_with("open "), "got: {}", error.what());
    // The expected way out; reaching the end of the test means that nothing was thrown.
    return;
  }
  runner::fail("locking in a missing directory must throw");
}

UNIT_TEST(file_lock_gives_up_after_its_patience) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto path = home.path() / "state.lock";
  const auto holder = FileLock::acquire(path, kNoWait);
  CHECK(holder.has_value());
  CHECK_MSG(!FileLock::acquire(path, std::chrono::milliseconds(30)), "taken while held");
}

UNIT_TEST(file_lock_waits_for_a_holder_that_lets_go_within_its_patience) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto path = home.path() / "state.lock";
  auto holder = FileLock::acquire(path, kNoWait);
  CHECK(holder.has_value());
  // Declared after holder, so the thread is joined before holder is destroyed. This thread must
  // not touch holder in the meantime, as the other one resets it.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    holder.reset();
  });
  // The patience is far longer than the 30 ms hold, so a slow machine does not fail the test.
  CHECK_MSG(FileLock::acquire(path, std::chrono::seconds(20)).has_value(), "taken once let go");
}

UNIT_TEST(file_lock_refuses_a_link_or_an_odd_file_in_its_place) {
  const auto home = testkit::scratch_dir("kiv-test-");
  const auto outside = testkit::scratch_dir("kiv-test-");
  platform::write_file(outside.path() / "precious", "outside bytes");
  testing::make_symlink(outside.path() / "precious", home.path() / "link.lock");
  // Opening a dangling link with permission to create would make its target, which the last check
  // looks for.
  testing::make_symlink(outside.path() / "not-there", home.path() / "dangling.lock");
  // A plain open of a FIFO can block until the other end is opened, so this row also shows that
  // acquire does not hang.
  testing::make_fifo(home.path() / "fifo.lock");
  struct Row {
    const char* name;
    std::string_view error;
  };
  for (const Row row : {Row{"link.lock", "(a symbolic link, not followed)"},
                        Row{"dangling.lock", "(a symbolic link, not followed)"},
                        Row{"fifo.lock", "is a FIFO, not a regular file"}}) {
    std::string error = "(no error)";
    try {
      FileLock::acquire(home.path() / row.name, kNoWait);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    CHECK_MSG(error.find(row.error) != std::string::npos, "{}: got {}", row.name, error);
  }
  CHECK_EQ(platform::read_file(outside.path() / "precious"),
           std::optional<std::string>("outside bytes"), "target bytes");
  CHECK_MSG(!platform::path_exists(outside.path() / "not-there"), "created at a link's target");
}

}  // namespace
}  // namespace kiv
