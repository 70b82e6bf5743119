/*
 * Checks get_env, set_env, unset_env and current_environment against the real environment of the
 * test process. The cases share one variable name, so each takes testkit's environment lock before
 * touching it and has the variable unset by its end. Expectations that differ between systems are
 * chosen through kWindows and kSetCall, and cases meant for Windows skip themselves elsewhere.
 */
#include "platform/environment.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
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

#ifdef _WIN32
constexpr bool kWindows = true;
// The call that refuses a variable (UTF-16 inside).
constexpr std::string_view kSetCall = "SetEnvironmentVariableW";
#else
// An ordinary constant rather than a macro, so both branches of each case are compiled on every
// system.
constexpr bool kWindows = false;
constexpr std::string_view kSetCall = "setenv";
#endif

UNIT_TEST(environment_set_get_and_unset_round_trip) {
  // Held until the case returns, so no other holder of the lock changes the environment between a
  // set and the read that checks it.
  const auto lock = testkit::environment_lock.acquire();
  unset_env(kName);
  CHECK_EQ(get_env(kName), std::optional<std::string>(), "absent before the case");
  // The empty value must come back as a present but empty string, '=' must not cut the value
  // short, and the last two hold UTF-8 characters of two and four bytes.
  std::vector<std::string> values{"plain", "", "with=equals", "caf\xC3\xA9", "\xF0\x9F\x99\x82"};
  if (!kWindows)
    values.push_back("\xFF raw bytes");  // POSIX carries any bytes; Windows only UTF-16
  for (const std::string& value : values) {
    set_env(kName, value);
    CHECK_EQ(get_env(kName), std::optional<std::string>(value), "value read back");
  }
  unset_env(kName);
  CHECK_EQ(get_env(kName), std::optional<std::string>(), "absent after removal, not empty");
  unset_env(kName);  // removing an absent name is fine
}

// Windows keeps a second copy of the environment in the C runtime, which
// getenv() reads: set_env keeps it in step. It holds the ANSI code page and
// no empty value, so only ASCII values read back the same through getenv.
UNIT_TEST(environment_keeps_the_c_runtime_copy_in_step) {
  if (!kWindows)
    runner::skip("Windows only: POSIX has one environment, which getenv reads");
  const auto lock = testkit::environment_lock.acquire();
  for (const std::string value : {"plain", "with=equals", "caf\xC3\xA9", "\xF0\x9F\x99\x82"}) {
    set_env(kName, value);
    const char* seen = std::getenv(kName);
    CHECK_MSG(seen != nullptr, "getenv sees the variable set to {}", value);
    // Without the cast, a byte such as 0xC3 would be negative where char is signed and would pass
    // as below 0x80.
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
      CHECK_EQ(std::string(seen), value, "getenv agrees");
  }
  set_env(kName, "");
  CHECK_EQ(get_env(kName), std::optional<std::string>(""), "set and empty is not absent");
  unset_env(kName);
  CHECK_MSG(std::getenv(kName) == nullptr, "getenv agrees after removal");
}

UNIT_TEST(environment_invalid_names_throw_naming_the_call) {
  const auto lock = testkit::environment_lock.acquire();
  // Neither name can stand before the '=' of a "NAME=value" entry; setenv refuses both with
  // EINVAL.
  for (const std::string name : {"", "HAS=EQUALS"}) {
    try {
      set_env(name, "x");
      CHECK_MSG(false, "{} of {} should have failed", kSetCall, runner::quoted(name));
    } catch (const std::system_error& error) {
      // Searching backwards from position 0 can match only at index 0, so this is a prefix test.
      // On POSIX the second name must give "setenv HAS=EQUALS: " and then the system's reason,
      // which is left open.
      CHECK_EQ(std::string(error.what()).rfind(std::string(kSetCall) + " " + name + ": ", 0),
               std::size_t{0}, "message {}", runner::quoted(error.what()));
      if (!kWindows)
        CHECK_EQ(error.code().value(), EINVAL, "reason: {}", error.code().message());
    }
    if (kWindows)
      continue;  // removal there is setting no value, refused as above
    try {
      unset_env(name);
      CHECK_MSG(false, "unsetenv of {} should have failed", runner::quoted(name));
    } catch (const std::system_error& error) {
      CHECK_EQ(std::string(error.what()).rfind("unsetenv " + name + ": ", 0), std::size_t{0},
               "message {}", runner::quoted(error.what()));
    }
  }
  CHECK_EQ(get_env(kName), std::optional<std::string>(), "nothing was set");
}

UNIT_TEST(environment_refuses_a_value_that_is_not_utf8) {
  if (!kWindows)
    runner::skip("Windows only: POSIX carries any bytes in a value");
  const auto lock = testkit::environment_lock.acquire();
  try {
    // The byte 0xFF occurs in no valid UTF-8 text, so the conversion to UTF-16 fails and the
    // message names that call, not SetEnvironmentVariableW.
    set_env(kName, "\xFF raw byte");
    CHECK_MSG(false, "setting {} should have failed", kName);
  } catch (const std::system_error& error) {
    CHECK_MSG(
        std::string(error.what()).starts_with("MultiByteToWideChar " + std::string(kName) + ": "),
        "message {}", runner::quoted(error.what()));
  }
  CHECK_EQ(get_env(kName), std::optional<std::string>(), "nothing was set");
}

UNIT_TEST(current_environment_follows_changes_to_this_process) {
  const auto lock = testkit::environment_lock.acquire();
  const std::string entry = std::string(kName) + "=listed";
  set_env(kName, "listed");
  auto entries = platform::current_environment();
  // The result is kept and checked after unset_env, so the variable is gone whether or not the
  // check fails.
  const bool listed = std::find(entries.begin(), entries.end(), entry) != entries.end();
  unset_env(kName);
  CHECK_MSG(listed, "a variable just set is listed as {}", entry);
  for (const auto& e : entries) CHECK_MSG(e.find('=') != std::string::npos, "entry {}", e);

  // Read afresh, because the earlier vector is a snapshot that still holds the entry.
  entries = platform::current_environment();
  CHECK_MSG(std::none_of(entries.begin(), entries.end(),
                         [](const std::string& e) { return e.starts_with(kName); }),
            "a removed variable is not listed");
}

}  // namespace
