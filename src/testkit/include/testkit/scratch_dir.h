#pragma once
// A throw-away directory for a test that writes files.

#include <string_view>

#include "platform/temp_dir.h"

namespace testkit {

/// A new private directory named PREFIX and six random characters in the
/// temporary directory, owned by the returned TempDir (removed with
/// everything inside when it ends). TMPDIR is read under environment_lock,
/// as other tests may change it. Throws std::system_error
/// ("mkdtemp PATTERN: ...", or naming an unusable temporary directory).
platform::TempDir scratch_dir(std::string_view prefix = "vc-test-");

}  // namespace testkit
