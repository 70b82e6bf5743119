/*
 * Checks how resolve_context turns environment variables and a built-in version into a context.
 * Each case supplies a map in place of the real environment, so the process's own variables have
 * no influence. The result is compared field by field, unless no home can be found and there is no
 * context at all.
 */
#include "kiv/context.h"

#include <map>
#include <string>
#include <vector>

#include "runner/check.h"
#include "runner/registration.h"

namespace kiv {
namespace {

// An empty home means that no context is expected; the fields after it are then not compared.
struct ContextCase {
  std::string_view name;
  std::map<std::string, std::string> environment;
  std::optional<std::string> home;
  std::optional<std::string> plugin_root;
  std::string installed;
  EchoCommuneGuard guard;
};

UNIT_TEST(context_resolves_home_version_and_guard_from_environment) {
  // QRX_HOME wins over HOME and is taken as it is, while HOME gets "/.qrx" added. An empty value
  // counts as unset for the home and the version, but the guard is set by mere presence, even when
  // empty.
  const std::vector<ContextCase> cases = {
      {"all set",
       {{"QRX_HOME", "/q"},
        {"HOME", "/h"},
        {"ZEDODE_PLUGIN_ROOT", "/p"},
        {"QRX_OVERRIDE_PKG_VERSION", "2.0.0"},
        {"KIV_ECHO_COMMUNE", "1"}},
       "/q",
       "/p",
       "2.0.0",
       EchoCommuneGuard::set},
      {"home fallback",
       {{"HOME", "/h"}},
       "/h/.qrx",
       std::nullopt,
       "1.0.0",
       EchoCommuneGuard::clear},
      {"empty values count as unset",
       {{"QRX_HOME", ""}, {"HOME", "/h"}, {"QRX_OVERRIDE_PKG_VERSION", ""}},
       "/h/.qrx",
       std::nullopt,
       "1.0.0",
       EchoCommuneGuard::clear},
      {"guard set to empty",
       {{"HOME", "/h"}, {"KIV_ECHO_COMMUNE", ""}},
       "/h/.qrx",
       std::nullopt,
       "1.0.0",
       EchoCommuneGuard::set},
      {"no home at all", {{"ZEDODE_PLUGIN_ROOT", "/p"}}, std::nullopt, std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    // Keeps an absent variable (no value) apart from an empty one (an empty string), which the
    // guard cases depend on.
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
      const auto it = c.environment.find(name);
      return it == c.environment.end() ? std::nullopt : std::optional(it->second);
    };
    const auto context = resolve_context(lookup, "1.0.0");
    CHECK_EQ(context ? std::optional(context->home.generic_string()) : std::nullopt, c.home,
             "home, {}", c.name);
    if (!context)
      continue;
    CHECK_EQ(
        context->plugin_root ? std::optional(context->plugin_root->generic_string()) : std::nullopt,
        c.plugin_root, "plugin root, {}", c.name);
    CHECK_EQ(context->installed_version, c.installed, "installed version, {}", c.name);
    CHECK_MSG(context->echo_commune == c.guard, "guard, {}", c.name);
  }
}

}  // namespace
}  // namespace kiv
