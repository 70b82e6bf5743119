/*
 * Creates temporary directories while holding the environment lock.
 */
#include "testkit/scratch_dir.h"

#include "testkit/environment_lock.h"

namespace testkit {

platform::TempDir scratch_dir(std::string_view prefix) {
  // Named, so the lock outlasts the TempDir's construction.
  const auto lock = environment_lock.acquire();
  return platform::TempDir(prefix);
}

}  // namespace testkit
