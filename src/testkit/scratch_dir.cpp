/*
 * Creates a temporary directory while holding the environment lock, which is released on return.
 */
#include "testkit/scratch_dir.h"

#include "testkit/environment_lock.h"
#include "testkit/removal_words.h"

namespace testkit {

platform::TempDir scratch_dir(std::string_view prefix) {
  const auto lock = environment_lock.acquire();
  return temp_dir(prefix);
}

}  // namespace testkit
