// The environment on Windows: UTF-8 values through UTF-16, the C runtime's
// view kept in step, and text that is not UTF-8 refused.

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/environment.h"
#include "platform/subprocess.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/environment_lock.h"

namespace {

using platform::get_env;
using platform::set_env;
using platform::unset_env;

// Differs from the name in environment_test.cpp, so a variable left by those cases cannot disturb
// these.
constexpr const char* kName = "VC_PLATFORM_WINDOWS_ENVIRONMENT_TEST";

UNIT_TEST(windows_environment_round_trips_utf8_and_keeps_getenv_in_step) {
  const auto lock = testkit::environment_lock.acquire();
  unset_env(kName);
  CHECK_EQ(get_env(kName), std::optional<std::string>(), "absent before the case");
  for (const std::string value : {"plain", "with=equals", "caf\xC3\xA9", "\xF0\x9F\x99\x82"}) {
    set_env(kName, value);
    CHECK_EQ(get_env(kName), std::optional<std::string>(value), "value read back");
    // The C runtime holds its copy in the ANSI code page: only ASCII reads
    // back the same through getenv.
    const char* seen = std::getenv(kName);
    // Even a value that the ANSI code page cannot hold must leave the variable present in the
    // runtime's copy; only its bytes may differ.
    CHECK_MSG(seen != nullptr, "getenv sees the variable set to {}", value);
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
      CHECK_EQ(std::string(seen), value, "getenv agrees");
  }
  // getenv is not asked here: the C runtime removes a variable that is given an empty value, so
  // its copy cannot tell empty from absent.
  set_env(kName, "");
  CHECK_EQ(get_env(kName), std::optional<std::string>(""), "set and empty is not absent");
  unset_env(kName);
  CHECK_EQ(get_env(kName), std::optional<std::string>(), "absent after removal");
  CHECK_MSG(std::getenv(kName) == nullptr, "getenv agrees after removal");
  const auto entries = platform::current_environment();
  CHECK_MSG(std::none_of(entries.begin(), entries.end(),
                         [](const std::string& e) { return e.starts_with(kName); }),
            "a removed variable is not listed");
  unset_env(kName);  // removing an absent name is fine
}

UNIT_TEST(windows_environment_refuses_what_it_cannot_carry) {
  const auto lock = testkit::environment_lock.acquire();
  // One refused setting: what set_env is given, and the start its message must have, up to the ":
  // " before the reason.
  struct Row {
    std::string name;
    std::string value;
    std::string call;
  };
  // The message is the call, a space and the name, so the empty name leaves
  // "SetEnvironmentVariableW " with its trailing space. The third row has a valid name but a value
  // that is not UTF-8, so the conversion fails first and is the call named.
  const Row rows[] = {
      {"", "x", "SetEnvironmentVariableW "},
      {"HAS=EQUALS", "x", "SetEnvironmentVariableW HAS=EQUALS"},
      {kName, "\xFF raw byte", "MultiByteToWideChar " + std::string(kName)},
  };
  for (const Row& row : rows) {
    try {
      set_env(row.name, row.value);
      CHECK_MSG(false, "setting {} should have failed", runner::quoted(row.name));
    } catch (const std::system_error& error) {
      CHECK_MSG(std::string(error.what()).starts_with(row.call + ": "), "message {}",
                runner::quoted(error.what()));
    }
  }
  // Catches a refusal that is reported only after the variable was already stored.
  CHECK_EQ(get_env(kName), std::optional<std::string>(), "nothing was set");
}

}  // namespace
