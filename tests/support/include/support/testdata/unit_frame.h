#pragma once
// The frame of the support layer's own tests. They change or read this
// process's environment (and TestHome reads TMPDIR), so each holds env_lock
// for its whole length, as the suite's cases do.

#include <filesystem>

#include "support/env_guard.h"
#include "support/test_home.h"
#include "testkit/environment_lock.h"

namespace support::testing {

/// Holds env_lock and owns a fresh test home; releases them in reverse order.
struct UnitFrame {
  testkit::PoisonableLock::Holder lock = env_lock.acquire();  ///< taken first, released last
  TestHome home;  ///< removed before the lock is released

  /// The test home's path.
  const std::filesystem::path& path() const { return home.path(); }
};

}  // namespace support::testing
