#include "kiv/hook_idle.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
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

namespace kiv {
namespace {

constexpr std::string_view kHookPrefix = "kiv: hook-idle: ";

// One hook run: what it works on, when its waits must end, where it reports.
struct HookRun {
  const KivContext& context;
  const HookPayload& payload;
  const Deadline& deadline;
  std::ostream& diagnostics;

  // A diagnostic that cannot be written (stderr closed, its reader gone)
  // is dropped; the stream's failure must not stop the work.
  void report(std::string_view text) const {
    diagnostics << kHookPrefix << one_line(text) << '\n';
    diagnostics.clear();
  }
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
// The stamp alone can repeat (a reused inode, whole-second times), so kiv's
// own writes add an id of their own.
std::string once_key(const platform::FileStamp& stamp, std::string_view write_id) {
  return "sentinel " + std::to_string(stamp.device) + ":" + std::to_string(stamp.inode) + ":" +
         std::to_string(stamp.modified_ns) + ":" + std::to_string(stamp.size) + " write " +
         std::string(write_id);
}

// The sentinel has advanced; its id is renewed only now, so that a run
// killed in between leaves a key that still matches its queued message.
void renew_write_id(const HookRun& run) {
  try {
    renew_sentinel_write_id(sentinel_path(run.context));
  } catch (const std::exception& error) {
    run.report(
        "the sentinel was advanced, but its write id was not renewed (a replay within "
        "the same second may go unnoticed): " +
        describe_error(error));
  }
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
    const std::string key =
        once_key(reading.stamp, read_sentinel_write_id(sentinel_path(run.context)));
    enqueued = enqueue_message(perch->directory / kSpoolFileName,
                               {.from_id = kVersionChangeSender, .body = body, .once_key = key},
                               run.deadline);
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
  renew_write_id(run);
  return enqueued == Enqueued::added ? HookOutcome::emitted : HookOutcome::emitted_earlier;
}

// None, with the reason reported, when a sentinel is there but cannot be
// read: it may record a pending change, so it must not be overwritten.
std::optional<SentinelReading> read_sentinel_or_report(const HookRun& run) {
  try {
    return load_sentinel(sentinel_path(run.context));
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
      lock_sentinel(run.context, std::min(run.context.limits.hook_lock, run.deadline.remaining()));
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
      renew_write_id(run);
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

// The payload, or none when it cannot be read: then this stop changes
// nothing (no first-install sentinel, no advance), and says why.
std::optional<HookPayload> take_payload(const PayloadReader& read_payload, const Deadline& deadline,
                                        std::ostream& diagnostics) {
  std::string problem;
  try {
    auto reading = parse_hook_payload(read_payload(deadline));
    if (reading.payload)
      return reading.payload;
    problem = reading.problem;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    problem = describe_error(error);
  }
  diagnostics << kHookPrefix << one_line(problem) << "; this stop changes nothing\n";
  diagnostics.clear();
  return std::nullopt;
}

HookOutcome run_guarded(const KivContext& context, const PayloadReader& read_payload,
                        std::ostream& diagnostics) {
  const auto deadline = Deadline::after(context.limits.hook_run);
  const auto payload = take_payload(read_payload, deadline, diagnostics);
  if (!payload)
    return HookOutcome::payload_unreadable;
  if (payload->stop_hook_active)
    return HookOutcome::guarded;
  const HookRun run{context, *payload, deadline, diagnostics};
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
  } catch (const std::exception& error) {
    diagnostics << kHookPrefix << describe_error(error) << '\n';
    diagnostics.clear();
  }
  return HookOutcome::failed;
}

}  // namespace kiv
