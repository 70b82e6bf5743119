#include "kiv/version_remind.h"

#include <exception>
#include <string>

#include "kiv/deadline.h"
#include "kiv/diagnostic.h"
#include "kiv/semver.h"
#include "kiv/sentinel.h"
#include "kiv/tidy.h"
#include "platform/executable.h"
#include "platform/file_io.h"

namespace kiv {
namespace {

constexpr std::string_view kRemindPrefix = "kiv: version-remind: ";

}  // namespace

int run_version_remind(const KivContext& context, std::string_view version,
                       std::ostream& diagnostics) {
  const auto parsed = parse_version(version);
  if (!parsed) {
    diagnostics << kRemindPrefix << "'" << excerpt(version) << "' is not a valid semver version\n";
    return kRemindRefused;
  }
  // The hook reads no sentinel past its limit; one that large would drop
  // the very reminder it was written to replay.
  if (const auto size = sentinel_text(*parsed).size(); size > kSentinelLimit) {
    diagnostics << kRemindPrefix << "'" << excerpt(version) << "' would make a sentinel of " << size
                << " bytes, over its limit of " << platform::describe_size(kSentinelLimit)
                << "; nothing recorded\n";
    return kRemindRefused;
  }
  try {
    // The lock keeps a concurrent hook's read-compare-write whole.
    const auto lock = lock_sentinel(context, context.limits.remind_lock);
    if (!lock) {
      diagnostics << kRemindPrefix << "another kiv process held "
                  << one_line(platform::path_text(sentinel_lock_path(context))) << " for "
                  << Deadline::describe_wait(context.limits.remind_lock)
                  << "; nothing recorded, try again\n";
      return kRemindRefused;
    }
    for (const auto& problem : tidy_after_dead_runs(context))
      diagnostics << kRemindPrefix << one_line(problem) << '\n';
    // The id first: a kill in between may repeat a reminder, never lose the replay.
    renew_sentinel_write_id(sentinel_path(context));
    write_sentinel(sentinel_path(context), *parsed);
  } catch (const std::exception& error) {
    diagnostics << kRemindPrefix << describe_error(error) << '\n';
    return kRemindRefused;
  }
  return kRemindRecorded;
}

}  // namespace kiv
