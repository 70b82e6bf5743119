/*
 * Runs the idle hook, run_hook_idle, against throwaway home directories and checks what each run
 * leaves behind: its outcome, the sentinel's bytes, the rows in the session perch's spool and the
 * diagnostics text. A typical test lays out a perch whose session id matches the payload, writes a
 * sentinel older than the installed version, runs the hook and compares. The order matters,
 * because the hook reads that state from disk as it runs. The rule tested throughout is that an
 * older sentinel advances only in a run that delivered its reminder; when a guard, lock, link or
 * spool error stops delivery, the old bytes stay so that a later run can still deliver. HookHome
 * carries the home and the last diagnostics; tests that use threads or special input call
 * run_hook_idle directly with a stream of their own.
 */
#include "kiv/hook_idle.h"

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/changelog.h"
#include "kiv/echo_commune.h"
#include "kiv/hook_payload.h"
#include "kiv/perch.h"
#include "kiv/sentinel.h"
#include "kiv/spool.h"
#include "kiv_tests/fixtures.h"
#include "kiv_tests/test_system.h"
#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "platform/unique_fd.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/kiv_home.h"
#include "testkit/scratch_dir.h"
#include "testkit/shared_texts.h"
#include "testkit/text.h"

namespace kiv {
namespace {

constexpr std::string_view kInstalled = testkit::kInstalledVersion;
constexpr std::string_view kPayload = R"({"session_id":"test-session"})";
using testkit::contains;
using testkit::kCurrentSentinel;
using testkit::kOlderSentinel;

// One hook run in a temporary home with the fixture changelog in place.
class HookHome {
 public:
  // Each home starts with a changelog, so a test that wants other release details overwrites,
  // resizes or removes this file before it runs the hook.
  HookHome() { platform::write_file(home_.path() / "CHANGELOG.md", testkit::kFixtureChangelog); }

  const std::filesystem::path& path() const { return home_.path(); }
  std::filesystem::path sentinel() const { return path() / kSentinelFileName; }
  // Only builds the path and creates nothing. Tests rely on that when they take an absent file
  // here as proof that the hook did not start a spool.
  std::filesystem::path spool(std::string_view perch) const {
    return path() / "kivery" / perch / kSpoolFileName;
  }
  // Gives no value when there is no sentinel file, which lets a test tell "not created" from
  // "created empty".
  std::optional<std::string> sentinel_bytes() const { return platform::read_file(sentinel()); }
  void write_sentinel_bytes(std::string_view text) const { platform::write_file(sentinel(), text); }

  // Clears the text of the previous run first, so diagnostics() speaks of the latest run only. The
  // payload callback ignores its deadline and answers at once, so waits seen through this method
  // come from locks and the spool, not from input. The shared stream makes this unfit for
  // concurrent runs.
  HookOutcome run(std::string_view payload, KivContext context) {
    diagnostics_.str("");
    return run_hook_idle(
        context, [&](const Deadline&) { return std::string(payload); }, diagnostics_);
  }
  HookOutcome run(std::string_view payload) {
    return run(payload, testing::home_context(path(), kInstalled));
  }
  std::string diagnostics() const { return diagnostics_.str(); }

 private:
  platform::TempDir home_ = testkit::scratch_dir("kiv-test-");
  std::ostringstream diagnostics_;
};

// An empty `recorded` stands for a sentinel that gives no version.
struct ActionCase {
  std::optional<std::string_view> recorded;
  SentinelAction expected;
};

// The installed version is 1.10.10, and the rows follow semver precedence. 1.9.99 is older because
// 9 < 10 is compared as a number, not as text, and 1.10.10-rc.1 is older because a pre-release
// comes before its release. Build metadata has no rank, so 1.10.10+other is neither older nor
// identical: it is recorded again without a reminder, just as a newer version is.
UNIT_TEST(hook_decides_sentinel_action_by_precedence) {
  const std::vector<ActionCase> cases = {
      {std::nullopt, SentinelAction::record},    {"1.10.10", SentinelAction::leave},
      {"1.10.9", SentinelAction::remind},        {"1.10.10-rc.1", SentinelAction::remind},
      {"1.9.99", SentinelAction::remind},        {"1.10.11", SentinelAction::record},
      {"1.10.10+other", SentinelAction::record}, {"2.0.0-alpha", SentinelAction::record},
  };
  // Dereferenced unchecked, so the installed version shared by these tests has to be valid semver.
  const auto installed = *parse_version(kInstalled);
  for (const auto& c : cases) {
    // Text that does not parse ends up as no value, the same as the first row. A new row must
    // therefore hold valid semver, or it tests the wrong branch.
    const auto recorded = c.recorded ? parse_version(*c.recorded) : std::nullopt;
    CHECK_MSG(decide_sentinel_action(recorded, installed) == c.expected, "recorded {}",
              c.recorded.value_or("none"));
  }
}

// Two perches listen but only one carries the payload's session id, so the test shows that the
// perch is chosen by session and not by being the first or the only one found.
UNIT_TEST(hook_emits_one_block_to_the_session_perch_then_advances_sentinel) {
  HookHome home;
  testing::add_perch(home.path(), "other", "other-session", "listen");
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  home.write_sentinel_bytes(kOlderSentinel);
  CHECK(home.run(kPayload) == HookOutcome::emitted);
  CHECK_EQ(testkit::count_version_changes(home.spool("test-kiv")), std::int64_t{1}, "rows");
  CHECK_EQ(testkit::latest_version_change(home.spool("test-kiv")),
           std::optional(testing::canonical_block()), "the block");
  // Checks for the file rather than for rows: even opening a spool for the foreign perch would
  // leave something behind.
  CHECK_MSG(!platform::path_exists(home.spool("other")), "foreign perch must stay untouched");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kCurrentSentinel), "sentinel");
  CHECK_EQ(home.diagnostics(), std::string(), "diagnostics");
}

// `expected` is a fragment searched for in the block, not the whole block, so a row pins one value
// and leaves the rest free.
struct StepCase {
  std::string_view name;
  std::string_view sentinel;
  std::optional<std::string> changelog;  // none: no changelog file at all
  std::string_view expected;
};

// A changelog that starts with a byte order mark right before its first heading.
const std::string kMarkedChangelog =
    "\xEF\xBB\xBF" +
    std::string(testkit::kFixtureChangelog.substr(testkit::kFixtureChangelog.find("## ")));

// The count comes from the changelog, not from subtracting versions: 1.10.5 to 1.10.10 gives 5,
// yet 1.10.1 with no changelog gives 1 although it is nine patch numbers behind. One is also the
// floor when the changelog's only heading is 1.10.9. The byte order mark rows put the mark
// directly before the first heading, where a search for "## " at the start of the text would miss
// that release and its date.
UNIT_TEST(hook_block_counts_changelog_steps) {
  const std::vector<StepCase> cases = {
      {"five steps", R"({"version":"1.10.5"})", std::string(testkit::kFixtureChangelog),
       "<step_count>5</step_count>"},
      {"floor", kOlderSentinel, "# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry.\n",
       "<step_count>1</step_count>"},
      {"no changelog", R"({"version":"1.10.1"})", std::nullopt, "<step_count>1</step_count>"},
      {"byte order mark", R"({"version":"1.10.5"})", kMarkedChangelog,
       "<step_count>5</step_count>"},
      {"byte order mark, first date", kOlderSentinel, kMarkedChangelog,
       "<new_date>2026-05-16</new_date>"},
  };
  for (const auto& c : cases) {
    HookHome home;
    // The home's constructor has already written the fixture, so "none" means removing it, not
    // just skipping the write.
    if (c.changelog) {
      platform::write_file(home.path() / "CHANGELOG.md", *c.changelog);
    } else {
      std::filesystem::remove(home.path() / "CHANGELOG.md");
    }
    testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
    home.write_sentinel_bytes(c.sentinel);
    CHECK_MSG(home.run(kPayload) == HookOutcome::emitted, "{}: {}", c.name, home.diagnostics());
    // Falling back to an empty body turns an absent row into a failed search with a readable
    // message instead of a bad dereference.
    const auto body = testkit::latest_version_change(home.spool("test-kiv")).value_or("");
    CHECK_MSG(body.find(c.expected) != std::string::npos, "{}: {}", c.name, body);
    CHECK_EQ(testkit::count_version_changes(home.spool("test-kiv")), std::int64_t{1}, "{}", c.name);
  }
}

// The session belongs to a live perch with a psyche companion, so one stop could both emit the
// reminder and start the companion. The first run must do only the former. It also advances the
// sentinel, so the second run finds equal versions and goes on to leave the marker in the
// companion's perch.
UNIT_TEST(hook_emission_ends_before_echo_commune) {
  HookHome home;
  testing::add_perch(home.path(), "test-live", "test-session-live", "live");
  testing::add_perch(home.path(), "test-live-psyche", "test-session-psyche", "psyche");
  home.write_sentinel_bytes(kOlderSentinel);
  CHECK(home.run(R"({"session_id":"test-session-live"})") == HookOutcome::emitted);
  CHECK_EQ(testkit::count_version_changes(home.spool("test-live")), std::int64_t{1}, "rows");
  // Looks in every perch, so a marker written to the wrong one fails the test as well.
  for (const auto& perch : std::filesystem::directory_iterator(home.path() / "kivery")) {
    CHECK_MSG(!platform::path_exists(perch.path() / kCompanionMarker), "marker in {}",
              perch.path().string());
  }
  // The next stop has no news, so the companion gets its turn.
  CHECK(home.run(R"({"session_id":"test-session-live"})") == HookOutcome::unchanged);
  CHECK(platform::path_exists(home.path() / "kivery" / "test-live-psyche" / kCompanionMarker));
}

// `after` is compared byte for byte, so a row can tell a sentinel left alone from one rewritten
// with the same version.
struct SentinelCase {
  std::string_view name;
  std::optional<std::string_view> before;  // none: no sentinel file
  HookOutcome outcome;
  std::string_view after;
};

// Covers the sentinels that need no reminder. An equal version leaves the file as it is, even in
// another layout; the spaces and the newline survive, so nothing is normalised. Contents without a
// usable version, a newer version, or the same release with another build are replaced by the
// current sentinel without telling the session.
UNIT_TEST(hook_sentinel_states_without_reminder) {
  const std::vector<SentinelCase> cases = {
      {"equal compact", kCurrentSentinel, HookOutcome::unchanged, kCurrentSentinel},
      {"equal in another layout", "{ \"version\": \"1.10.10\" }\n", HookOutcome::unchanged,
       "{ \"version\": \"1.10.10\" }\n"},
      {"missing", std::nullopt, HookOutcome::recorded, kCurrentSentinel},
      {"shell substitution", R"json({"version":"$(echo pwned)"})json", HookOutcome::recorded,
       kCurrentSentinel},
      {"not JSON", "not-json-at-all-just-garbage", HookOutcome::recorded, kCurrentSentinel},
      {"downgrade", R"({"version":"1.11.0"})", HookOutcome::recorded, kCurrentSentinel},
      {"same release, other build", R"({"version":"1.10.10+b.1"})", HookOutcome::recorded,
       kCurrentSentinel},
  };
  for (const auto& c : cases) {
    HookHome home;
    testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
    if (c.before)
      home.write_sentinel_bytes(*c.before);
    CHECK_MSG(home.run(kPayload) == c.outcome, "{}: {}", c.name, home.diagnostics());
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(c.after), "{}", c.name);
    // The perch does match the session, so an absent spool shows that no reminder was tried, not
    // that there was nowhere to put one.
    CHECK_MSG(!platform::path_exists(home.spool("test-kiv")), "{}: spool created", c.name);
  }
}

// The three payloads reach the same end by different ways: "{}" names no session, kPayload names
// one that no perch has, and "[1,2]" is valid JSON but not an object. If the sentinel advanced
// here, a session that does have a perch would later see equal versions and miss the reminder.
UNIT_TEST(hook_older_sentinel_without_session_perch_stays_pending) {
  for (const auto payload : {std::string_view("{}"), kPayload, std::string_view("[1,2]")}) {
    HookHome home;
    testing::add_perch(home.path(), "elsewhere", "another-session", "listen");
    home.write_sentinel_bytes(kOlderSentinel);
    CHECK_MSG(home.run(payload) == HookOutcome::pending_no_perch, "payload {}", payload);
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "{}", payload);
    CHECK_MSG(!platform::path_exists(home.spool("elsewhere")), "payload {}", payload);
  }
}

// Two separate guards are tried: one set in the context, which must stop the run before the
// payload is read, and one carried by the payload, which can only be seen after reading it. In
// both homes a matching perch and an older sentinel are ready, so without the guard the run would
// emit.
UNIT_TEST(hook_guards_touch_nothing) {
  {
    HookHome home;
    testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
    home.write_sentinel_bytes(kOlderSentinel);
    auto context = testing::home_context(home.path(), kInstalled);
    context.echo_commune = EchoCommuneGuard::set;
    std::ostringstream diagnostics;
    int reads = 0;
    // The comma expression counts the call and then yields the payload, so `reads` stays 0 only if
    // the callback is not called at all. HookHome::run has a callback of its own and could not
    // show this.
    const auto outcome = run_hook_idle(
        context, [&](const Deadline&) { return ++reads, std::string(kPayload); }, diagnostics);
    CHECK(outcome == HookOutcome::guarded);
    CHECK_EQ(reads, 0, "the payload must not be read under the echo-commune guard");
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "sentinel");
    CHECK(!platform::path_exists(home.spool("test-kiv")));
  }
  {
    HookHome home;
    testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
    home.write_sentinel_bytes(kOlderSentinel);
    // Apart from the flag this is the payload that normally emits, so the flag alone accounts for
    // the outcome.
    CHECK(home.run(R"({"session_id":"test-session","stop_hook_active":true})") ==
          HookOutcome::guarded);
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "sentinel");
    CHECK(!platform::path_exists(home.spool("test-kiv")));
  }
}

// A directory stands where the spool file belongs, so the perch is found but the row cannot be
// stored. The sentinel has to be advanced after the enqueue and not before it, or this change
// would be lost.
UNIT_TEST(hook_enqueue_failure_keeps_the_change_pending) {
  HookHome home;
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  std::filesystem::create_directories(home.spool("test-kiv"));  // not a database
  home.write_sentinel_bytes(kOlderSentinel);
  CHECK(home.run(kPayload) == HookOutcome::enqueue_failed);
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "sentinel");
  const std::string diagnostics = home.diagnostics();
  CHECK_MSG(diagnostics.find("left pending") != std::string::npos, "got: {}", diagnostics);
  // The first newline must also be the last character. On empty text this comparison would hold by
  // wraparound, since size() - 1 and npos are then the same value, so the search for "left
  // pending" above it is needed too.
  CHECK_MSG(diagnostics.find('\n') == diagnostics.size() - 1, "one line: {}", diagnostics);
}

// An installed version that is not semver cannot be compared, so the run fails before it touches
// the sentinel. The line break inside the version comes out as '?' in the message, which keeps the
// diagnostic on one line.
UNIT_TEST(hook_invalid_installed_version_changes_nothing) {
  HookHome home;
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  home.write_sentinel_bytes(kOlderSentinel);
  CHECK(home.run(kPayload, testing::home_context(home.path(), "dev\nbuild")) ==
        HookOutcome::failed);
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "sentinel");
  CHECK_EQ(home.diagnostics(),
           std::string("kiv: hook-idle: installed version 'dev?build' is not a valid semver "
                       "version\n"),
           "diagnostics");
}

// Eight runs start from the same older sentinel. Reading it, enqueueing and advancing it have to
// act as one step under the lock; otherwise two runs could both see the old version and both
// deliver. Only the number of emitted outcomes is fixed, as the other runs may end in different
// ways.
UNIT_TEST(hook_racing_runs_emit_one_reminder) {
  HookHome home;
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  home.write_sentinel_bytes(kOlderSentinel);
  const auto context = testing::home_context(home.path(), kInstalled);
  std::atomic<int> emitted = 0;
  std::vector<std::thread> hooks;
  for (int i = 0; i < 8; ++i) {
    // Each thread has its own stream because a string stream must not be written from several
    // threads, and HookHome::run would share one.
    hooks.emplace_back([&] {
      std::ostringstream diagnostics;
      const auto outcome = run_hook_idle(
          context, [](const Deadline&) { return std::string(kPayload); }, diagnostics);
      if (outcome == HookOutcome::emitted)
        ++emitted;
    });
  }
  // Joined before anything is read: the counts are final only then, and destroying a std::thread
  // that is still joinable ends the program.
  for (auto& hook : hooks) hook.join();
  CHECK_EQ(emitted.load(), 1, "emitted outcomes");
  CHECK_EQ(testkit::count_version_changes(home.spool("test-kiv")), std::int64_t{1}, "rows");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kCurrentSentinel), "sentinel");
}

// A context whose waits are short enough for a test; the program's own are
// seconds long.
KivContext hurried_context(const std::filesystem::path& home) {
  // The lock wait of 50 ms is much shorter than the 300 ms for the whole run. When one hook spends
  // its budget on a held spool, the others can give up on the lock first and end as lock_busy
  // instead of queueing behind it.
  auto context = testing::home_context(home, kInstalled);
  context.limits = WaitLimits{.hook_lock = std::chrono::milliseconds(50),
                              .hook_run = std::chrono::milliseconds(300),
                              .remind_lock = std::chrono::milliseconds(50)};
  return context;
}

// A busy lock is an ordinary event and not an error, so the run ends without a diagnostic and
// leaves the change to another run.
UNIT_TEST(hook_leaves_quietly_while_another_run_holds_the_lock) {
  HookHome home;
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  home.write_sentinel_bytes(kOlderSentinel);
  const auto context = hurried_context(home.path());
  // Must stay alive until the checks are done, since it stands for the other run. No wait is
  // needed because nothing else uses this home yet.
  const auto holder = lock_sentinel(context, std::chrono::milliseconds(0));
  CHECK(holder.has_value());
  CHECK(home.run(kPayload, context) == HookOutcome::lock_busy);
  CHECK_EQ(home.diagnostics(), std::string(), "quietly");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "sentinel");
  CHECK(!platform::path_exists(home.spool("test-kiv")));
}

// Separates the two ways to give up: the hook that holds the sentinel lock fails on the spool,
// while the others may not get past the lock. Neither way may advance the sentinel or leave a row.
UNIT_TEST(hook_runs_against_a_held_spool_end_and_keep_the_change_pending) {
  HookHome home;
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  // This first delivery is only there to create a real spool, and it accounts for the first of the
  // two rows counted at the end.
  home.write_sentinel_bytes(R"({"version":"1.10.5"})");
  CHECK(home.run(kPayload) == HookOutcome::emitted);  // the spool now exists
  home.write_sentinel_bytes(kOlderSentinel);
  // Opened without the create flag, so an absent spool is an error here and the test cannot end up
  // holding a new, empty file.
  auto holder = runner::require(
      platform::SqliteDatabase::open(home.spool("test-kiv").string(), SQLITE_OPEN_READWRITE),
      "open spool");
  // exec returns an error text or nothing, so the negation means success. From here on no other
  // connection can write to the spool until the COMMIT.
  CHECK_MSG(!holder.exec("BEGIN EXCLUSIVE"), "BEGIN EXCLUSIVE");
  const auto context = hurried_context(home.path());
  // Sized in advance so that each thread writes only its own element and nothing is reallocated.
  // The initial `failed` is accepted by neither branch below, so a slot that was not filled in
  // shows up as an error.
  std::vector<HookOutcome> outcomes(6, HookOutcome::failed);
  std::vector<std::string> diagnostics(outcomes.size());
  {
    // The inner scope is the waiting point: a jthread joins when it is destroyed, so both vectors
    // are complete and free to read after the closing brace.
    std::vector<std::jthread> hooks;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      // `i` is captured by value because the loop changes it while the threads run.
      hooks.emplace_back([&, i] {
        std::ostringstream out;
        outcomes[i] = run_hook_idle(
            context, [](const Deadline&) { return std::string(kPayload); }, out);
        diagnostics[i] = out.str();
      });
    }
  }
  // Released only once every hook has returned: each must have given up on
  // its own budget while the spool was held, whenever its thread ran.
  const auto commit_error = holder.exec("COMMIT");
  int failed = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i] == HookOutcome::enqueue_failed) {
      ++failed;
      CHECK_MSG(diagnostics[i].find(home.spool("test-kiv").string() + ": database is locked") !=
                    std::string::npos,
                "names the spool: {}", diagnostics[i]);
    } else {
      CHECK_MSG(outcomes[i] == HookOutcome::lock_busy, "hook {}: {}", i, diagnostics[i]);
    }
  }
  CHECK_MSG(!commit_error, "COMMIT: {}", commit_error.value_or(""));
  // Without this the test would also pass if all six hooks had stopped at the sentinel lock and
  // the held spool had not been tried.
  CHECK_MSG(failed >= 1, "the lock holder must have tried the spool");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "still pending");
  // With the spool free again, the pending change goes out. Two rows in all, the first delivery
  // and this one, show that the six hooks left nothing half written.
  CHECK(home.run(kPayload) == HookOutcome::emitted);
  CHECK_EQ(testkit::count_version_changes(home.spool("test-kiv")), std::int64_t{2}, "rows");
}

// Differs from a sentinel with bad contents, which is replaced: something that is not a regular
// file is left in place. Nor does it count as an absent sentinel, which would be recorded afresh.
UNIT_TEST(hook_leaves_a_sentinel_it_cannot_read_and_says_why) {
  HookHome home;
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  std::filesystem::create_directory(home.sentinel());
  CHECK(home.run(kPayload) == HookOutcome::sentinel_unreadable);
  CHECK_EQ(home.diagnostics(),
           "kiv: hook-idle: " + home.sentinel().string() +
               " is a directory, not a regular file; the sentinel is left as it is and any "
               "version change stays pending\n",
           "diagnostics");
  CHECK_MSG(std::filesystem::is_directory(home.sentinel()), "left alone");
  CHECK(!platform::path_exists(home.spool("test-kiv")));
}

// The path is a function of the home because each row gets a new home, which does not exist yet
// when the table is built.
struct OversizedCase {
  std::string_view name;
  std::function<std::filesystem::path(const HookHome&)> oversized_file;  // made past `limit`
  std::size_t limit;
  HookOutcome outcome;
  std::string_view diagnostic_end;
  std::optional<std::string_view> sentinel_after;
};

// What a limit costs depends on the file. An oversized sentinel is treated like one with bad
// contents and replaced, an oversized descriptor means its perch is not matched and the change
// stays pending, and an oversized changelog only takes the release details out of a reminder that
// is still sent. An oversized payload, tried last, stops the run without any change.
UNIT_TEST(hook_inputs_past_their_limits_are_refused_with_the_limit) {
  const std::vector<OversizedCase> cases = {
      {"sentinel", [](const HookHome& h) { return h.sentinel(); }, kSentinelLimit,
       HookOutcome::recorded,
       " is larger than its limit of 64 KiB; not a valid sentinel, so it is replaced\n",
       kCurrentSentinel},
      {"info.json",
       [](const HookHome& h) { return h.path() / "kivery" / "test-kiv" / kPerchDescriptorName; },
       kPerchDescriptorLimit, HookOutcome::pending_no_perch, " is larger than its limit of 1 MiB\n",
       kOlderSentinel},
      {"CHANGELOG.md", [](const HookHome& h) { return h.path() / "CHANGELOG.md"; }, kChangelogLimit,
       HookOutcome::emitted,
       " is larger than its limit of 16 MiB; the reminder goes without its release details\n",
       kCurrentSentinel},
  };
  for (const auto& c : cases) {
    HookHome home;
    testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
    home.write_sentinel_bytes(kOlderSentinel);
    // Resizing works only on an existing file, so the perch and the sentinel are laid out first.
    // The file keeps its valid bytes in front and grows by zeros to one byte past the limit, for
    // example 65,537 bytes for the 64 KiB sentinel, so its size is enough to have it refused.
    const auto file = c.oversized_file(home);
    // Sparse: past the limit without writing megabytes.
    std::filesystem::resize_file(file, c.limit + 1);
    CHECK_MSG(home.run(kPayload) == c.outcome, "{}: {}", c.name, home.diagnostics());
    CHECK_MSG(home.diagnostics().ends_with(file.string() + std::string(c.diagnostic_end)), "{}: {}",
              c.name, home.diagnostics());
    CHECK_EQ(home.sentinel_bytes(),
             c.sentinel_after ? std::optional<std::string>(*c.sentinel_after) : std::nullopt,
             "{}: sentinel", c.name);
  }
  HookHome home;
  home.write_sentinel_bytes(kOlderSentinel);
  const platform::UniqueFd zero = testing::open_endless_input();
  // Goes through the real read_payload, since the limit is enforced there and a callback returning
  // a ready string would bypass it. The input has no end, so the reader has to stop by itself. The
  // word "stdin" is the name that appears in the message.
  const auto endless = [&zero](const Deadline& deadline) {
    return read_payload(zero.get(), "stdin", deadline);
  };
  std::ostringstream diagnostics;
  CHECK(run_hook_idle(testing::home_context(home.path(), kInstalled), endless, diagnostics) ==
        HookOutcome::payload_unreadable);
  CHECK_EQ(diagnostics.str(),
           std::string("kiv: hook-idle: stdin is larger than its limit of 1 MiB; this stop "
                       "changes nothing\n"),
           "payload: diagnostics");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "payload: sentinel");
}

// `link` names the place inside the home that the test turns into a link, and `outcome` is what
// the refusal to follow it leads to.
struct LinkCase {
  std::string_view name;
  std::function<std::filesystem::path(const HookHome&)> link;  // made to point outside
  std::string_view sentinel_before;
  std::string_view payload;
  HookOutcome outcome;
};

// The outcome shows how much each file matters. Without the spool the enqueue fails, without the
// lock file the run fails as a whole, and without the companion's marker the run still reports
// unchanged. The marker row starts from a current sentinel because a run that emits does not get
// as far as the companion.
UNIT_TEST(hook_never_writes_through_a_link_out_of_its_home) {
  const std::vector<LinkCase> cases = {
      {"spool.db", [](const HookHome& h) { return h.spool("test-kiv"); }, kOlderSentinel, kPayload,
       HookOutcome::enqueue_failed},
      {"lock file", [](const HookHome& h) { return h.path() / ".last-seen-version.lock"; },
       kOlderSentinel, kPayload, HookOutcome::failed},
      {".more-done",
       [](const HookHome& h) {
         return h.path() / "kivery" / "test-kiv-live-psyche" / kCompanionMarker;
       },
       kCurrentSentinel, R"({"session_id":"test-session-live"})", HookOutcome::unchanged},
  };
  for (const auto& c : cases) {
    // An existing target shows that nothing is overwritten, and an absent one that nothing is
    // created: opening a dangling link for creation would make the file at its far end.
    for (const bool target_exists : {true, false}) {
      HookHome home;
      const auto outside = testkit::scratch_dir("kiv-test-");
      testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
      testing::add_perch(home.path(), "test-kiv-live", "test-session-live", "live");
      testing::add_perch(home.path(), "test-kiv-live-psyche", "test-session-psyche", "psyche");
      home.write_sentinel_bytes(c.sentinel_before);
      const auto target = outside.path() / "target";
      if (target_exists)
        platform::write_file(target, "outside bytes");
      const auto link = c.link(home);
      testing::make_symlink(target, link);
      CHECK_MSG(home.run(c.payload) == c.outcome, "{}: {}", c.name, home.diagnostics());
      // The message has to give the link's own path, which is the thing the user can find and
      // remove in the home.
      CHECK_MSG(home.diagnostics().find(link.string() + " (a symbolic link, not followed)") !=
                    std::string::npos,
                "{}: the link is named: {}", c.name, home.diagnostics());
      CHECK_EQ(platform::read_file(target),
               target_exists ? std::optional<std::string>("outside bytes") : std::nullopt,
               "{}: the target", c.name);
      CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(c.sentinel_before),
               "{}: sentinel (the change stays pending)", c.name);
    }
  }
}

// Which kind of link a case makes.
enum class LinkKind { symbolic, hard };

// `rows` is counted after the link has been removed again, so it tells what the spool at its usual
// path still holds.
struct CompanionLinkCase {
  std::string_view name;
  std::function<std::filesystem::path(const HookHome&)> link;  // made to point outside
  LinkKind kind;
  std::string_view sentinel_before;
  std::string_view payload;
  HookOutcome outcome;
  std::string_view named_as;  // after the link's path in the diagnostics
  std::int64_t rows;          // version-change rows in the spool afterwards
};

// A home whose session perch already has a spool, and a change pending.
void lay_out_pending_home_with_spool(HookHome& home) {
  // The run at the end uses up the 1.10.5 sentinel: it leaves one row in the spool and an advanced
  // sentinel. Both callers therefore write the sentinel they need afterwards.
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  testing::add_perch(home.path(), "test-kiv-live", "test-session-live", "live");
  testing::add_perch(home.path(), "test-kiv-live-psyche", "test-session-psyche", "psyche");
  home.write_sentinel_bytes(R"({"version":"1.10.5"})");
  CHECK_MSG(home.run(kPayload) == HookOutcome::emitted, "first run: {}", home.diagnostics());
}

// SQLite keeps its journal, write-ahead log and shared memory in files beside the database, so a
// link at one of those names could carry writes out of the home even if spool.db itself is an
// ordinary file. A hard link cannot be told from the file by its type; the count of names gives it
// away, here 2: the target and the link.
UNIT_TEST(hook_never_writes_through_a_hard_link_or_a_linked_companion_file) {
  constexpr std::string_view kHardLink =
      ": a hard link (2 names for one file), not written through";
  constexpr std::string_view kSymbolicLink = " (a symbolic link, not followed)";
  // The suffix is joined to the text of the path, since the path operator would look for a child
  // of spool.db instead of a neighbour. The inner lambda copies the view, which refers to a
  // literal and so stays valid in the table.
  const auto spool_with = [](std::string_view suffix) {
    return [suffix](const HookHome& h) {
      return std::filesystem::path(h.spool("test-kiv").string() + std::string(suffix));
    };
  };
  // Only the first row expects 0 rows, because there the link takes the place of the spool and
  // removing it leaves no spool. In the other rows the spool keeps the one row from the first run,
  // and a second would mean that the hook wrote despite the link.
  const std::vector<CompanionLinkCase> cases = {
      {"spool.db", spool_with(""), LinkKind::hard, kOlderSentinel, kPayload,
       HookOutcome::enqueue_failed, kHardLink, 0},
      {"spool.db-journal", spool_with("-journal"), LinkKind::hard, kOlderSentinel, kPayload,
       HookOutcome::enqueue_failed, kHardLink, 1},
      {"spool.db-wal", spool_with("-wal"), LinkKind::hard, kOlderSentinel, kPayload,
       HookOutcome::enqueue_failed, kHardLink, 1},
      {"spool.db-shm", spool_with("-shm"), LinkKind::hard, kOlderSentinel, kPayload,
       HookOutcome::enqueue_failed, kHardLink, 1},
      {"spool.db-journal, symbolic", spool_with("-journal"), LinkKind::symbolic, kOlderSentinel,
       kPayload, HookOutcome::enqueue_failed, kSymbolicLink, 1},
      {"spool.db-wal, symbolic", spool_with("-wal"), LinkKind::symbolic, kOlderSentinel, kPayload,
       HookOutcome::enqueue_failed, kSymbolicLink, 1},
      {"lock file", [](const HookHome& h) { return h.path() / ".last-seen-version.lock"; },
       LinkKind::hard, kOlderSentinel, kPayload, HookOutcome::failed, kHardLink, 1},
      {".more-done",
       [](const HookHome& h) {
         return h.path() / "kivery" / "test-kiv-live-psyche" / kCompanionMarker;
       },
       LinkKind::hard, kCurrentSentinel, R"({"session_id":"test-session-live"})",
       HookOutcome::unchanged, kHardLink, 1},
  };
  for (const auto& c : cases) {
    HookHome home;
    const auto outside = testkit::scratch_dir("kiv-test-");
    lay_out_pending_home_with_spool(home);
    home.write_sentinel_bytes(c.sentinel_before);
    const auto target = outside.path() / "target";
    platform::write_file(target, "outside bytes");
    const auto link = c.link(home);
    // The first run may already have made a file at this place, such as the spool or the lock
    // file, and a link cannot be created over an existing name. Removing a name that does not
    // exist is not an error.
    std::filesystem::remove(link);
    if (c.kind == LinkKind::hard)
      std::filesystem::create_hard_link(target, link);
    else
      testing::make_symlink(target, link);
    CHECK_MSG(home.run(c.payload) == c.outcome, "{}: {}", c.name, home.diagnostics());
    CHECK_MSG(contains(home.diagnostics(), link.string() + std::string(c.named_as)),
              "{}: the link is named: {}", c.name, home.diagnostics());
    CHECK_EQ(platform::read_file(target), std::optional<std::string>("outside bytes"),
             "{}: the target", c.name);
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(c.sentinel_before),
             "{}: sentinel (the change stays pending)", c.name);
    // A companion left in place would make the spool look hot to a reader.
    std::filesystem::remove(link);
    CHECK_EQ(testkit::count_version_changes(home.spool("test-kiv")), c.rows, "{}: rows", c.name);
  }
}

// SQLite accepts a file of zero bytes as a new database, so nothing in the contents would stop it
// from writing its tables here. Only the look at the link protects the outside file, which must
// still be empty after the run.
UNIT_TEST(hook_never_turns_a_hard_linked_empty_file_into_a_spool) {
  HookHome home;
  const auto outside = testkit::scratch_dir("kiv-test-");
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  home.write_sentinel_bytes(kOlderSentinel);
  const auto target = outside.path() / "another-application.db";
  platform::write_file(target, "");
  std::filesystem::create_hard_link(target, home.spool("test-kiv"));
  CHECK(home.run(kPayload) == HookOutcome::enqueue_failed);
  CHECK_EQ(platform::read_file(target), std::optional<std::string>(""), "the outside file");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "still pending");
  // Once the link is gone the change is delivered.
  std::filesystem::remove(home.spool("test-kiv"));
  // Same home and same sentinel as the refused run, so the refusal left nothing behind that blocks
  // a later delivery.
  CHECK(home.run(kPayload) == HookOutcome::emitted);
  CHECK_EQ(testkit::count_version_changes(home.spool("test-kiv")), std::int64_t{1}, "rows");
}

// Here a directory on the way to the spool is the link. It is passed over while looking for the
// session's perch, so the outcome is pending_no_perch and not enqueue_failed. The outside perch
// has the matching session id, so a hook that followed the link would find it and deliver there.
UNIT_TEST(hook_names_a_linked_kivery_or_perch_and_keeps_the_change_pending) {
  struct Row {
    std::string_view name;
    bool link_kivery;  // else the session's perch is the link
  };
  for (const Row row : {Row{"kivery", true}, Row{"perch", false}}) {
    HookHome home;
    const auto outside = testkit::scratch_dir("kiv-test-");
    const auto outside_perch =
        testing::add_perch(outside.path(), "test-kiv", "test-session", "listen");
    // A temporary of a dead run beside the outside spool: tidying must not reach it.
    const auto stray = outside_perch / (spool_staging_prefix() + "2147483646-1");
    platform::write_file(stray, "");
    home.write_sentinel_bytes(kOlderSentinel);
    // The home has no "kivery" yet because no perch was added to it, so the first row can put a
    // link at that name. The second row makes a real "kivery" and links only the perch inside it,
    // and `link` ends up as the path the message must name.
    std::filesystem::path link = home.path() / "kivery";
    if (row.link_kivery) {
      testing::make_directory_symlink(outside.path() / "kivery", link);
    } else {
      std::filesystem::create_directories(link);
      link /= "test-kiv";
      testing::make_directory_symlink(outside_perch, link);
    }
    CHECK_MSG(home.run(kPayload) == HookOutcome::pending_no_perch, "{}: {}", row.name,
              home.diagnostics());
    CHECK_MSG(contains(home.diagnostics(), link.string() + " is a symbolic link, not followed"),
              "{}: named: {}", row.name, home.diagnostics());
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "{}", row.name);
    CHECK_MSG(!platform::path_exists(outside_perch / kSpoolFileName), "{}: spool outside",
              row.name);
    CHECK_MSG(platform::path_exists(stray), "{}: tidied outside the home", row.name);
  }
}

// `rows` is 0 both for a spool without version changes and for a perch that has no spool.
struct PayloadHomeCase {
  std::string_view name;
  std::string_view payload;
  std::optional<std::string_view> sentinel_before;  // none: no sentinel
  HookOutcome outcome;
  std::optional<std::string_view> sentinel_after;
  std::int64_t rows;
};

// The payload has to be valid JSON, but an odd value in a member the hook does not need must not
// cost the session its reminder. If the payload cannot be read, it might have carried the stop
// flag, so the run changes nothing, and even an absent sentinel is not recorded.
UNIT_TEST(hook_reads_every_valid_payload_and_changes_nothing_for_one_it_cannot_read) {
  // The odd values are half of a surrogate pair, numbers such as 1e400 that lie beyond the range
  // of a double (about 1.8e308), and the bytes C0 AF, an overlong form that UTF-8 forbids. The
  // guard rows repeat two of these to show that the flag is still seen beside them.
  const std::vector<PayloadHomeCase> cases = {
      {"lone surrogate", R"({"session_id":"test-session","transcript":"\ud800"})", kOlderSentinel,
       HookOutcome::emitted, kCurrentSentinel, 1},
      {"number out of range", R"({"session_id":"test-session","cost":1e400})", kOlderSentinel,
       HookOutcome::emitted, kCurrentSentinel, 1},
      {"ill-formed UTF-8 in another member", "{\"session_id\":\"test-session\",\"x\":\"\xC0\xAF\"}",
       kOlderSentinel, HookOutcome::emitted, kCurrentSentinel, 1},
      {"guard with a lone surrogate, no sentinel",
       R"({"stop_hook_active":true,"session_id":"test-session","x":"\udfff"})", std::nullopt,
       HookOutcome::guarded, std::nullopt, 0},
      {"guard with a huge number", R"({"stop_hook_active":true,"n":-2e999})", kOlderSentinel,
       HookOutcome::guarded, kOlderSentinel, 0},
      {"not JSON, no sentinel", "garbage", std::nullopt, HookOutcome::payload_unreadable,
       std::nullopt, 0},
      {"empty, older sentinel", "", kOlderSentinel, HookOutcome::payload_unreadable, kOlderSentinel,
       0},
      {"cut short, older sentinel", R"({"session_id":"test-sess)", kOlderSentinel,
       HookOutcome::payload_unreadable, kOlderSentinel, 0},
  };
  for (const auto& c : cases) {
    HookHome home;
    testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
    if (c.sentinel_before)
      home.write_sentinel_bytes(*c.sentinel_before);
    CHECK_MSG(home.run(c.payload) == c.outcome, "{}: {}", c.name, home.diagnostics());
    CHECK_EQ(home.sentinel_bytes(),
             c.sentinel_after ? std::optional<std::string>(*c.sentinel_after) : std::nullopt,
             "{}: sentinel", c.name);
    CHECK_EQ(testkit::count_version_changes(home.spool("test-kiv")), c.rows, "{}: rows", c.name);
    // The reason in brackets is left open, as its wording depends on the parser; the text around
    // it and the single line are fixed.
    if (c.outcome == HookOutcome::payload_unreadable) {
      CHECK_MSG(home.diagnostics().starts_with("kiv: hook-idle: the payload is not JSON (") &&
                    home.diagnostics().ends_with("); this stop changes nothing\n") &&
                    home.diagnostics().find('\n') == home.diagnostics().size() - 1,
                "{}: one line says why: {}", c.name, home.diagnostics());
    } else {
      CHECK_EQ(home.diagnostics(), std::string(), "{}: diagnostics", c.name);
    }
  }
}

// An advance that put a new file in place of the old one would take its mode from the process
// defaults, often 0644, and open a private sentinel to other users.
UNIT_TEST(hook_keeps_the_sentinel_mode_across_a_rewrite) {
  testing::require_posix_permissions();
  HookHome home;
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  home.write_sentinel_bytes(kOlderSentinel);
  std::filesystem::permissions(
      home.sentinel(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  CHECK(home.run(kPayload) == HookOutcome::emitted);
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kCurrentSentinel), "advanced");
  CHECK_MSG(std::filesystem::status(home.sentinel()).permissions() ==
                (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write),
            "mode 0600 kept");
}

// If each statement had its own timeout, a hook could wait several times its budget. The test
// makes BEGIN and COMMIT wait one after the other and uses the elapsed time to tell one shared
// budget from two separate ones.
UNIT_TEST(hook_waits_for_a_busy_spool_within_one_budget_for_all_its_statements) {
  HookHome home;
  lay_out_pending_home_with_spool(home);
  home.write_sentinel_bytes(kOlderSentinel);
  const auto open_spool = [&] {
    return runner::require(
        platform::SqliteDatabase::open(home.spool("test-kiv").string(), SQLITE_OPEN_READWRITE),
        "open spool");
  };
  // One connection holds the write lock, another a read transaction that
  // outlives the hook: the hook's BEGIN waits for the first, its COMMIT for
  // the second, and both waits draw on the same budget.
  auto writer = open_spool();
  auto reader = open_spool();
  // Takes the write lock at once, where a plain BEGIN would take none until the first write.
  // Readers are still let in, which the next statement needs.
  CHECK_MSG(!writer.exec("BEGIN IMMEDIATE"), "BEGIN IMMEDIATE");
  // The SELECT matters: BEGIN alone locks nothing, and only the read takes the shared lock that
  // later holds up the hook's COMMIT.
  CHECK_MSG(!reader.exec("BEGIN; SELECT COUNT(*) FROM messages"), "read transaction");
  auto context = testing::home_context(home.path(), kInstalled);
  const auto budget = std::chrono::milliseconds(5000);
  context.limits.hook_run = budget;
  // Written by the release thread and read only after the inner scope has joined it, so it needs
  // no lock.
  std::optional<std::string> writer_release;
  HookOutcome outcome = HookOutcome::failed;
  std::chrono::steady_clock::duration took{};
  {
    // Whenever this thread runs, the hook's waits together must end by its
    // budget; a release after the hook gave up changes nothing.
    std::jthread release([&] {
      // 5000 ms * 9 / 10 is 4500 ms, which leaves the hook about 500 ms of its budget for the
      // COMMIT that the reader holds up.
      std::this_thread::sleep_for(budget * 9 / 10);
      // ROLLBACK: a COMMIT would itself wait for the reader.
      writer_release = writer.exec("ROLLBACK");
    });
    const auto start = std::chrono::steady_clock::now();
    outcome = home.run(kPayload, context);
    took = std::chrono::steady_clock::now() - start;
  }
  CHECK_MSG(!writer_release, "ROLLBACK: {}", writer_release.value_or(""));
  CHECK_MSG(outcome == HookOutcome::enqueue_failed, "outcome: {}", home.diagnostics());
  CHECK_MSG(contains(home.diagnostics(),
                     "waited for another connection to the spool until the hook's 5 s budget "
                     "ran out"),
            "says what it waited for: {}", home.diagnostics());
  // Per-statement waits would take 4.5 s + 5 s at least; one budget takes
  // 5 s. The 3.5 s margin covers the hook's own work and its wake-ups
  // under sanitizers on a loaded 2-CPU machine.
  CHECK_MSG(took < budget + std::chrono::milliseconds(3500), "took {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  // The reader has to finish before the last run, or that run's COMMIT would be held up in the
  // same way.
  CHECK_MSG(!reader.exec("COMMIT"), "reader COMMIT");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "still pending");
  // Still the one row from the laid-out home: the insert of the run that timed out was not
  // committed.
  CHECK_EQ(testkit::count_version_changes(home.spool("test-kiv")), std::int64_t{1}, "rows");
  CHECK(home.run(kPayload) == HookOutcome::emitted);
  CHECK_EQ(testkit::count_version_changes(home.spool("test-kiv")), std::int64_t{2}, "delivered");
}

// Diagnostics are a side channel, so a stream that refuses them must not change the outcome: it is
// emitted, as in the oversized changelog case with a working stream.
UNIT_TEST(hook_drops_a_diagnostic_it_cannot_write_and_goes_on) {
  HookHome home;
  testing::add_perch(home.path(), "test-kiv", "test-session", "listen");
  home.write_sentinel_bytes(kOlderSentinel);
  // Makes sure there is something to report. An undisturbed delivery writes no diagnostics, and
  // the broken stream would then go untested.
  std::filesystem::resize_file(home.path() / "CHANGELOG.md", kChangelogLimit + 1);
  // With badbit set, each formatted write fails without output, and no exception is thrown because
  // the stream's exception mask is empty by default.
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  const auto outcome = run_hook_idle(
      testing::home_context(home.path(), kInstalled),
      [](const Deadline&) { return std::string(kPayload); }, broken);
  CHECK(outcome == HookOutcome::emitted);
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kCurrentSentinel), "advanced");
}

}  // namespace
}  // namespace kiv
