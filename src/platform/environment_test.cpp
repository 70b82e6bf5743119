#include "platform/environment.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/subprocess.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/environment_lock.h"

namespace {

using platform::get_env;
using platform::set_env;
using platform::unset_env;

// Names no other code reads; each case removes what it set.
constexpr const char* kName = "VC_PLATFORM_ENVIRONMENT_TEST";

UNIT_TEST(environment_set_get_and_unset_round_trip) {
  const auto lock = testkit::environment_lock.acquire();
  unset_env(kName);
  CHECK_EQ(get_env(kName), std::optional<std::string>(), "absent before the case");
  for (const std::string value : {"plain", "", "with=equals", "caf\xC3\xA9", "\xFF raw bytes"}) {
    set_env(kName, value);
    CHECK_EQ(get_env(kName), std::optional<std::string>(value), "value read back");
  }
  unset_env(kName);
  CHECK_EQ(get_env(kName), std::optional<std::string>(), "absent after removal, not empty");
  unset_env(kName);  // removing an absent name is fine
}

UNIT_TEST(environment_invalid_names_throw_naming_the_call) {
  const auto lock = testkit::environment_lock.acquire();
  for (const std::string name : {"", "HAS=EQUALS"}) {
    try {
      set_env(name, "x");
      CHECK_MSG(false, "setenv of {} should have failed", runner::quoted(name));
    } catch (const std::system_error& error) {
      CHECK_EQ(std::string(error.what()).rfind("setenv " + name + ": ", 0), std::size_t{0},
               "message {}", runner::quoted(error.what()));
      CHECK_EQ(error.code().value(), EINVAL, "reason: {}", error.code().message());
    }
    try {
      unset_env(name);
      CHECK_MSG(false, "unsetenv of {} should have failed", runner::quoted(name));
    } catch (const std::system_error& error) {
      CHECK_EQ(std::string(error.what()).rfind("unsetenv " + name + ": ", 0), std::size_t{0},
               "message {}", runner::quoted(error.what()));
    }
  }
}

UNIT_TEST(current_environment_follows_changes_to_this_process) {
  const auto lock = testkit::environment_lock.acquire();
  const std::string entry = std::string(kName) + "=listed";
  set_env(kName, "listed");
  auto entries = platform::current_environment();
  const bool listed = std::find(entries.begin(), entries.end(), entry) != entries.end();
  unset_env(kName);
  CHECK_MSG(listed, "a variable just set is listed as {}", entry);
  for (const auto& e : entries) CHECK_MSG(e.find('=') != std::string::npos, "entry {}", e);

  entries = platform::current_environment();
  CHECK_MSG(std::none_of(entries.begin(), entries.end(),
                         [](const std::string& e) { return e.starts_with(kName); }),
            "a removed variable is not listed");
}

}  // namespace
