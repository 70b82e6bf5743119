#include "support/env_guard.h"

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/environment.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "support/testdata/unit_frame.h"
#include "testkit/scoped_variable.h"

namespace {

using support::EnvGuard;
using support::testing::UnitFrame;
using testkit::ScopedVariable;
using Value = std::optional<std::string>;

static_assert(!std::is_copy_constructible_v<EnvGuard>);
static_assert(!std::is_copy_assignable_v<EnvGuard>);

// The three variables the guard owns, in its order.
constexpr std::array<const char*, 3> kNames = {"QRX_HOME", "ZEDODE_PLUGIN_ROOT",
                                               "QRX_OVERRIDE_PKG_VERSION"};
using State = std::array<Value, 3>;

// The three variables as the process holds them now, in a readable form
// that tells an absent variable from an empty one.
std::string described(const State& state) {
  std::string text;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    text += fmt::format("{}={} ", kNames[i], runner::diagnostic(state[i]));
  }
  return text;
}

std::string current_state() {
  return described(
      {platform::get_env(kNames[0]), platform::get_env(kNames[1]), platform::get_env(kNames[2])});
}

// Saves the process's own values of the three variables, installs `state`
// for the test, and puts the process's values back at the end.
struct PriorState {
  ScopedVariable home;
  ScopedVariable root;
  ScopedVariable version;
  explicit PriorState(const State& state)
      : home(kNames[0], state[0]), root(kNames[1], state[1]), version(kNames[2], state[2]) {}
};

// States before a case: absent, set, set to the empty text, mixed.
const std::vector<State> kPriorStates = {
    {std::nullopt, std::nullopt, std::nullopt},
    {"/old/home", "/old/root", "0.9.0"},
    {"", "", ""},
    {"/old/home", std::nullopt, "0.9.0"},
    {std::nullopt, "/old/root", std::nullopt},
};

UNIT_TEST(env_guard_sets_the_three_variables_and_restores_set_and_absent_ones) {
  UnitFrame frame;
  const auto root = frame.path() / "plugin-root";
  for (const auto& prior : kPriorStates) {
    for (const Value& version : {Value("1.10.10"), Value()}) {
      PriorState saved(prior);
      {
        EnvGuard guard(frame.path(), root, version);
        CHECK_EQ(current_state(), described({frame.path().string(), root.string(), version}),
                 "inside the guard (version {})", version.value_or("none"));
      }
      CHECK_EQ(current_state(), described(prior), "after the guard (version {})",
               version.value_or("none"));
    }
  }
}

UNIT_TEST(env_guard_restores_the_variables_when_a_check_fails_inside_the_frame) {
  UnitFrame frame;
  for (const auto& prior : kPriorStates) {
    PriorState saved(prior);
    try {
      EnvGuard guard(frame.path(), frame.path(), std::string("1.10.10"));
      CHECK_MSG(false, "the case's first check fails");
    } catch (const runner::CheckFailure&) {
    }
    CHECK_EQ(current_state(), described(prior), "after a failed check");
  }
}

}  // namespace
