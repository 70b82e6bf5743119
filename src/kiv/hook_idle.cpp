#include "kiv/hook_idle.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "kiv/block.h"
#include "kiv/changelog.h"
#include "kiv/diagnostic.h"
#include "kiv/echo_commune.h"
#include "kiv/hook_payload.h"
#include "kiv/perch.h"
#include "kiv/sentinel.h"
#include "kiv/spool.h"
#include "kiv/tidy.h"
#include "platform/file_io.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHookPrefix = "kiv: hook-idle: ";

// One hook run: what it works on, when its waits must end, where it reports.
struct HookRun {
  const KivContext& context;
  const HookPayload& payload;
  Clock::time_point deadline;
  std::ostream& diagnostics;

  std::chrono::milliseconds remaining() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }
  void report(std::string_view text) const { diagnostics << kHookPrefix << one_line(text) << '\n'; }
  PerchSearch session_perch() const {
    auto search = find_session_perch(kivery_path(context), payload.session_id.value_or(""));
    for (const auto& problem : search.problems) report(problem);
    return search;
  }
};

std::string render_change(const HookRun& run, const Version& old_version,
                          const Version& new_version) {
  ChangelogRead changelog;
  if (const auto file = changelog_path(run.context)) {
    changelog = read_changelog(*file);
    if (!changelog.problem.empty())
      run.report(changelog.problem + "; the reminder goes without its release details");
  }
  return render_block(describe_change(changelog.entries, old_version, new_version));
}

// Names one attempt to deliver a change: the same pending sentinel file,
// read again after a run died or failed to advance it, gives the same key,
// while a sentinel written since (say by version-remind) gives a new one.
std::string once_key(const platform::FileStamp& stamp) {
  return "sentinel " + std::to_string(stamp.device) + ":" + std::to_string(stamp.inode) + ":" +
         std::to_string(stamp.modified_ns) + ":" + std::to_string(stamp.size);
}

// The sentinel advances only after the message is safely in the spool, so a
// failed enqueue leaves the change pending for the next stop; a message
// already queued by a run that could not advance it is not queued again.
HookOutcome remind(const HookRun& run, const SentinelReading& reading, const Version& installed) {
  const Version& old_version = *reading.version;
  const auto perch = run.session_perch().perch;
  if (!perch)
    return HookOutcome::pending_no_perch;
  const std::string change = to_string(old_version) + " -> " + to_string(installed);
  Enqueued enqueued = Enqueued::added;
  try {
    const std::string body = render_change(run, old_version, installed);
    enqueued =
        enqueue_message(perch->directory / kSpoolFileName,
                        {kVersionChangeSender, body, once_key(reading.stamp)}, run.remaining());
  } catch (const std::exception& error) {
    run.report("version change " + change + " left pending: " + describe_error(error));
    return HookOutcome::enqueue_failed;
  }
  try {
    write_sentinel(sentinel_path(run.context), installed);
  } catch (const std::exception& error) {
    run.report("version change " + change +
               " queued, but the sentinel was not advanced (a later stop will not queue it "
               "again): " +
               describe_error(error));
    return HookOutcome::queued_not_recorded;
  }
  return enqueued == Enqueued::added ? HookOutcome::emitted : HookOutcome::emitted_earlier;
}

// None, with the reason reported, when a sentinel is there but cannot be
// read: it may record a pending change, so it must not be overwritten.
std::optional<SentinelReading> read_sentinel_or_report(const HookRun& run) {
  try {
    return read_sentinel(sentinel_path(run.context));
  } catch (const std::exception& error) {
    run.report(describe_error(error) +
               "; the sentinel is left as it is and any version change stays pending");
    return std::nullopt;
  }
}

HookOutcome reconcile_sentinel(const HookRun& run, const Version& installed) {
  // The common case reads and leaves; it needs neither the lock nor a write.
  const auto first = read_sentinel_or_report(run);
  if (!first)
    return HookOutcome::sentinel_unreadable;
  if (decide_sentinel_action(first->version, installed) == SentinelAction::leave)
    return HookOutcome::unchanged;
  // A holder of the lock is doing this same work; a change it fails to
  // deliver stays pending for the next stop, so waiting long gains nothing.
  const auto lock =
      lock_sentinel(run.context, std::min(run.context.limits.hook_lock, run.remaining()));
  if (!lock)
    return HookOutcome::lock_busy;
  for (const auto& problem : tidy_after_dead_runs(run.context)) run.report(problem);
  // Read again under the lock: a racing hook may have just handled the change.
  const auto recorded = read_sentinel_or_report(run);
  if (!recorded)
    return HookOutcome::sentinel_unreadable;
  switch (decide_sentinel_action(recorded->version, installed)) {
    case SentinelAction::leave:
      return HookOutcome::unchanged;
    case SentinelAction::record:
      if (!recorded->problem.empty())
        run.report(recorded->problem + "; not a valid sentinel, so it is replaced");
      write_sentinel(sentinel_path(run.context), installed);
      return HookOutcome::recorded;
    case SentinelAction::remind:
      return remind(run, *recorded, installed);
  }
  return HookOutcome::failed;
}

// Whether this stop has news of its own, or may have through the run that
// holds the lock; the companion then waits for a quiet stop.
bool companion_waits(HookOutcome outcome) {
  return outcome == HookOutcome::emitted || outcome == HookOutcome::emitted_earlier ||
         outcome == HookOutcome::queued_not_recorded || outcome == HookOutcome::lock_busy;
}

void signal_companion(const HookRun& run) {
  try {
    if (const auto perch = run.session_perch().perch)
      spawn_echo_commune_if_live(*perch);
  } catch (const std::exception& error) {
    run.report("echo commune: " + describe_error(error));
  }
}

HookOutcome run_guarded(const KivContext& context, const PayloadReader& read_payload,
                        std::ostream& diagnostics) {
  const auto deadline = Clock::now() + context.limits.hook_run;
  const HookPayload payload = parse_hook_payload(read_payload());
  if (payload.stop_hook_active)
    return HookOutcome::guarded;
  const HookRun run{context, payload, deadline, diagnostics};
  HookOutcome outcome = HookOutcome::failed;
  if (const auto installed = parse_version(context.installed_version)) {
    outcome = reconcile_sentinel(run, *installed);
  } else {
    run.report("installed version '" + excerpt(context.installed_version) +
               "' is not a valid semver version");
  }
  if (!companion_waits(outcome))
    signal_companion(run);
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
  } catch (const platform::InputTooLarge& error) {
    diagnostics << kHookPrefix << one_line(error.what()) << "; this stop changes nothing\n";
  } catch (const std::exception& error) {
    diagnostics << kHookPrefix << describe_error(error) << '\n';
  }
  return HookOutcome::failed;
}

}  // namespace kiv
