#include "kiv/version_remind.h"

#include <exception>

#include "kiv/diagnostic.h"
#include "kiv/semver.h"
#include "kiv/sentinel.h"

namespace kiv {

int run_version_remind(const KivContext& context, std::string_view version,
                       std::ostream& diagnostics) {
  const auto parsed = parse_version(version);
  if (!parsed) {
    diagnostics << "kiv: version-remind: '" << one_line(version)
                << "' is not a valid semver version\n";
    return kRemindRefused;
  }
  try {
    // The lock keeps a concurrent hook's read-compare-write whole.
    const FileLock lock = lock_sentinel(context);
    write_sentinel(sentinel_path(context), *parsed);
  } catch (const std::exception& error) {
    diagnostics << "kiv: version-remind: " << one_line(error.what()) << '\n';
    return kRemindRefused;
  }
  return kRemindRecorded;
}

}  // namespace kiv
