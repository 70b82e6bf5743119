#include "kiv/version_remind.h"

#include <exception>
#include <string>

#include "kiv/diagnostic.h"
#include "kiv/semver.h"
#include "kiv/sentinel.h"
#include "kiv/tidy.h"

namespace kiv {
namespace {

constexpr std::string_view kRemindPrefix = "kiv: version-remind: ";

std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0)
    return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

}  // namespace

int run_version_remind(const KivContext& context, std::string_view version,
                       std::ostream& diagnostics) {
  const auto parsed = parse_version(version);
  if (!parsed) {
    diagnostics << kRemindPrefix << "'" << excerpt(version) << "' is not a valid semver version\n";
    return kRemindRefused;
  }
  try {
    // The lock keeps a concurrent hook's read-compare-write whole.
    const auto lock = lock_sentinel(context, context.limits.remind_lock);
    if (!lock) {
      diagnostics << kRemindPrefix << "another kiv process held "
                  << one_line(sentinel_lock_path(context).string()) << " for "
                  << describe_wait(context.limits.remind_lock) << "; nothing recorded, try again\n";
      return kRemindRefused;
    }
    for (const auto& problem : tidy_after_dead_runs(context))
      diagnostics << kRemindPrefix << one_line(problem) << '\n';
    write_sentinel(sentinel_path(context), *parsed);
  } catch (const std::exception& error) {
    diagnostics << kRemindPrefix << describe_error(error) << '\n';
    return kRemindRefused;
  }
  return kRemindRecorded;
}

}  // namespace kiv
