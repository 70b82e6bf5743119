#include "kiv/hook_idle.h"

#include <exception>

#include "kiv/block.h"
#include "kiv/changelog.h"
#include "kiv/diagnostic.h"
#include "kiv/echo_commune.h"
#include "kiv/hook_payload.h"
#include "kiv/perch.h"
#include "kiv/sentinel.h"
#include "kiv/spool.h"

namespace kiv {
namespace {

constexpr std::string_view kPrefix = "kiv: hook-idle: ";

std::string render_change(const KivContext& context, const Version& old_version,
                          const Version& new_version) {
  const auto changelog = changelog_path(context);
  const auto entries = changelog ? read_changelog(*changelog) : std::vector<ChangelogEntry>{};
  return render_block(describe_change(entries, old_version, new_version));
}

// The sentinel advances only after the message is safely in the spool, so a
// failed enqueue leaves the change pending for the next stop.
HookOutcome remind(const KivContext& context, const HookPayload& payload,
                   const Version& old_version, const Version& installed,
                   std::ostream& diagnostics) {
  const auto perch = find_session_perch(kivery_path(context), payload.session_id.value_or(""));
  if (!perch)
    return HookOutcome::pending_no_perch;
  try {
    enqueue_message(perch->directory / kSpoolFileName, kVersionChangeSender,
                    render_change(context, old_version, installed));
  } catch (const std::exception& error) {
    diagnostics << kPrefix << "version change " << to_string(old_version) << " -> "
                << to_string(installed) << " left pending: " << one_line(error.what()) << '\n';
    return HookOutcome::enqueue_failed;
  }
  write_sentinel(sentinel_path(context), installed);
  return HookOutcome::emitted;
}

HookOutcome reconcile_sentinel(const KivContext& context, const HookPayload& payload,
                               const Version& installed, std::ostream& diagnostics) {
  // The common case reads and leaves; it needs neither the lock nor a write.
  if (decide_sentinel_action(read_sentinel(sentinel_path(context)), installed) ==
      SentinelAction::leave) {
    return HookOutcome::unchanged;
  }
  const FileLock lock = lock_sentinel(context);
  // Read again under the lock: a racing hook may have just handled the change.
  const auto recorded = read_sentinel(sentinel_path(context));
  switch (decide_sentinel_action(recorded, installed)) {
    case SentinelAction::leave:
      return HookOutcome::unchanged;
    case SentinelAction::record:
      write_sentinel(sentinel_path(context), installed);
      return HookOutcome::recorded;
    case SentinelAction::remind:
      return remind(context, payload, *recorded, installed, diagnostics);
  }
  return HookOutcome::failed;
}

void signal_companion(const KivContext& context, const HookPayload& payload,
                      std::ostream& diagnostics) {
  try {
    const auto perch = find_session_perch(kivery_path(context), payload.session_id.value_or(""));
    if (perch)
      spawn_echo_commune_if_live(*perch);
  } catch (const std::exception& error) {
    diagnostics << kPrefix << "echo commune: " << one_line(error.what()) << '\n';
  }
}

HookOutcome run_guarded(const KivContext& context, const PayloadReader& read_payload,
                        std::ostream& diagnostics) {
  const HookPayload payload = parse_hook_payload(read_payload());
  if (payload.stop_hook_active)
    return HookOutcome::guarded;
  HookOutcome outcome = HookOutcome::failed;
  if (const auto installed = parse_version(context.installed_version)) {
    outcome = reconcile_sentinel(context, payload, *installed, diagnostics);
  } else {
    diagnostics << kPrefix << "installed version '" << one_line(context.installed_version)
                << "' is not a valid semver version\n";
  }
  // An emission is the whole of this stop's news; the companion waits.
  if (outcome != HookOutcome::emitted)
    signal_companion(context, payload, diagnostics);
  return outcome;
}

}  // namespace

SentinelAction decide_sentinel_action(const std::optional<Version>& recorded,
                                      const Version& installed) {
  if (!recorded)
    return SentinelAction::record;
  const auto order = compare_precedence(*recorded, installed);
  if (order < 0)
    return SentinelAction::remind;
  if (order == 0 && to_string(*recorded) == to_string(installed))
    return SentinelAction::leave;
  return SentinelAction::record;
}

HookOutcome run_hook_idle(const KivContext& context, const PayloadReader& read_payload,
                          std::ostream& diagnostics) {
  if (context.echo_commune == EchoCommuneGuard::set)
    return HookOutcome::guarded;
  try {
    return run_guarded(context, read_payload, diagnostics);
  } catch (const std::exception& error) {
    diagnostics << kPrefix << one_line(error.what()) << '\n';
    return HookOutcome::failed;
  }
}

}  // namespace kiv
