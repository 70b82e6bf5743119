/*
 * Runs the Stop hook end to end against throwaway homes and checks what it leaves on disk: the
 * sentinel's exact bytes, the rows in a perch's spool, and the outcome and diagnostics of the run.
 * A typical test makes a perch, writes a sentinel, calls the hook and compares. The cases turn on
 * how the recorded version relates to the installed one, and on whether the stopping session has a
 * perch to deliver to. Where nothing may be delivered, the missing spool file is the evidence, so
 * the setup must not create one.
 */
#include "kiv/hook_idle.h"

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/echo_commune.h"
#include "kiv/sentinel.h"
#include "kiv/spool.h"
#include "kiv/test_home.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace kiv {
namespace {

constexpr std::string_view kInstalled = "1.10.10";
constexpr std::string_view kPayload = R"({"session_id":"test-session"})";
// Compared byte for byte with the file the hook writes, so spacing and layout matter here.
constexpr std::string_view kCurrentSentinel = R"({"version":"1.10.10"})";
// One release behind by number but ahead as text, since "9" sorts after "1"; comparing versions as
// strings would miss the reminder.
constexpr std::string_view kOlderSentinel = R"({"version":"1.10.9"})";

// One hook run in a temporary home with the fixture changelog in place.
class HookHome {
 public:
  HookHome() { platform::write_file(home_.path() / "CHANGELOG.md", testing::kFixtureChangelog); }

  const std::filesystem::path& path() const { return home_.path(); }
  std::filesystem::path sentinel() const { return path() / kSentinelFileName; }
  std::filesystem::path spool(std::string_view perch) const {
    return path() / "kivery" / perch / kSpoolFileName;
  }
  std::optional<std::string> sentinel_bytes() const { return platform::read_file(sentinel()); }
  void write_sentinel_bytes(std::string_view text) const { platform::write_file(sentinel(), text); }

  // Clears the stream first, so after two runs in one home diagnostics() holds the text of the
  // second alone.
  HookOutcome run(std::string_view payload, KivContext context) {
    diagnostics_.str("");
    return run_hook_idle(
        context, [&] { return std::string(payload); }, diagnostics_);
  }
  HookOutcome run(std::string_view payload) {
    return run(payload, testing::home_context(path(), kInstalled));
  }
  std::string diagnostics() const { return diagnostics_.str(); }

 private:
  testing::TempHome home_;
  std::ostringstream diagnostics_;
};

struct ActionCase {
  // None stands for a home with no usable record, which must give the record action.
  std::optional<std::string_view> recorded;
  SentinelAction expected;
};

// The rows pin semver ordering: 1.9.99 is older because minor 9 is below 10, 1.10.10-rc.1 is older
// because a pre-release comes before its release, and 2.0.0-alpha is newer because the major
// number decides first. 1.10.10+other has equal precedence yet expects record, so leave needs the
// build part to match too.
UNIT_TEST(hook_decides_sentinel_action_by_precedence) {
  const std::vector<ActionCase> cases = {
      {std::nullopt, SentinelAction::record},    {"1.10.10", SentinelAction::leave},
      {"1.10.9", SentinelAction::remind},        {"1.10.10-rc.1", SentinelAction::remind},
      {"1.9.99", SentinelAction::remind},        {"1.10.11", SentinelAction::record},
      {"1.10.10+other", SentinelAction::record}, {"2.0.0-alpha", SentinelAction::record},
  };
  const auto installed = *parse_version(kInstalled);
  for (const auto& c : cases) {
    // Text that fails to parse becomes none, just like a missing record, so each row needs a
    // well-formed version to test its ordering.
    const auto recorded = c.recorded ? parse_version(*c.recorded) : std::nullopt;
    CHECK_MSG(decide_sentinel_action(recorded, installed) == c.expected, "recorded {}",
              c.recorded.value_or("none"));
  }
}

UNIT_TEST(hook_emits_one_block_to_the_session_perch_then_advances_sentinel) {
  HookHome home;
  // This perch sorts before test-kiv, so a hook that took the first perch instead of matching the
  // session id would fail here.
  testing::make_perch(home.path(), "other", "other-session", "listen");
  testing::make_perch(home.path(), "test-kiv", "test-session", "listen");
  home.write_sentinel_bytes(kOlderSentinel);
  CHECK(home.run(kPayload) == HookOutcome::emitted);
  CHECK_EQ(testing::version_change_rows(home.spool("test-kiv")), std::int64_t{1}, "rows");
  CHECK_EQ(testing::latest_version_change(home.spool("test-kiv")),
           std::optional(testing::canonical_block()), "the block");
  CHECK_MSG(!platform::path_exists(home.spool("other")), "foreign perch must stay untouched");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kCurrentSentinel), "sentinel");
  CHECK_EQ(home.diagnostics(), std::string(), "diagnostics");
}

struct StepCase {
  std::string_view name;
  std::string_view sentinel;
  std::optional<std::string_view> changelog;  // none: no changelog file at all
  std::string_view expected;
};

// The count comes from the changelog, not from subtracting versions: 1.10.1 without a changelog
// gives 1, not 9. In the floor row the single entry is the recorded 1.10.9 itself, so nothing is
// newer, and the count still does not drop to 0.
UNIT_TEST(hook_block_counts_changelog_steps) {
  const std::vector<StepCase> cases = {
      {"five steps", R"({"version":"1.10.5"})", testing::kFixtureChangelog,
       "<step_count>5</step_count>"},
      {"floor", kOlderSentinel, "# Changelog\n\n## [1.10.9] - 2026-05-15\n\n- Entry.\n",
       "<step_count>1</step_count>"},
      {"no changelog", R"({"version":"1.10.1"})", std::nullopt, "<step_count>1</step_count>"},
  };
  for (const auto& c : cases) {
    HookHome home;
    if (c.changelog) {
      platform::write_file(home.path() / "CHANGELOG.md", *c.changelog);
    } else {
      // The HookHome constructor has already written the fixture, so the case without a changelog
      // has to delete it.
      std::filesystem::remove(home.path() / "CHANGELOG.md");
    }
    testing::make_perch(home.path(), "test-kiv", "test-session", "listen");
    home.write_sentinel_bytes(c.sentinel);
    CHECK_MSG(home.run(kPayload) == HookOutcome::emitted, "{}: {}", c.name, home.diagnostics());
    // A missing row becomes empty text, which then fails the search below with the case's name.
    const auto body = testing::latest_version_change(home.spool("test-kiv")).value_or("");
    CHECK_MSG(body.find(c.expected) != std::string::npos, "{}: {}", c.name, body);
    CHECK_EQ(testing::version_change_rows(home.spool("test-kiv")), std::int64_t{1}, "{}", c.name);
  }
}

UNIT_TEST(hook_emission_ends_before_echo_commune) {
  HookHome home;
  testing::make_perch(home.path(), "test-live", "test-session-live", "live");
  testing::make_perch(home.path(), "test-live-psyche", "test-session-psyche", "psyche");
  home.write_sentinel_bytes(kOlderSentinel);
  CHECK(home.run(R"({"session_id":"test-session-live"})") == HookOutcome::emitted);
  CHECK_EQ(testing::version_change_rows(home.spool("test-live")), std::int64_t{1}, "rows");
  // Looks in both perches, since a marker in either would mean the companion was started in the
  // same run as the reminder.
  for (const auto& perch : std::filesystem::directory_iterator(home.path() / "kivery")) {
    CHECK_MSG(!platform::path_exists(perch.path() / kCompanionMarker), "marker in {}",
              perch.path().string());
  }
  // The next stop has no news, so the companion gets its turn.
  CHECK(home.run(R"({"session_id":"test-session-live"})") == HookOutcome::unchanged);
  // Also gives the earlier check its weight: with the same perches the marker does appear once the
  // sentinel is current.
  CHECK(platform::path_exists(home.path() / "kivery" / "test-live-psyche" / kCompanionMarker));
}

struct SentinelCase {
  std::string_view name;
  std::optional<std::string_view> before;  // none: no sentinel file
  HookOutcome outcome;
  std::string_view after;
};

UNIT_TEST(hook_sentinel_states_without_reminder) {
  // The second row shows that versions are compared after parsing and an equal one is not
  // rewritten, so its spaces and newline survive. The shell row needs the json delimiter because
  // its text contains a parenthesis followed by a quote, which would end a plain raw string.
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
    // With a matching perch in place, a missing spool shows that no reminder was due, not that
    // there was nowhere to put it.
    testing::make_perch(home.path(), "test-kiv", "test-session", "listen");
    if (c.before)
      home.write_sentinel_bytes(*c.before);
    CHECK_MSG(home.run(kPayload) == c.outcome, "{}: {}", c.name, home.diagnostics());
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(c.after), "{}", c.name);
    CHECK_MSG(!platform::path_exists(home.spool("test-kiv")), "{}: spool created", c.name);
  }
}

// The three payloads lack a perch in different ways: no session id, an id that no perch carries,
// and text that is not JSON. The sentinel must stay at 1.10.9 in each, or a later stop would find
// nothing left to announce.
UNIT_TEST(hook_older_sentinel_without_session_perch_stays_pending) {
  for (const auto payload : {std::string_view("{}"), kPayload, std::string_view("garbage")}) {
    HookHome home;
    testing::make_perch(home.path(), "elsewhere", "another-session", "listen");
    home.write_sentinel_bytes(kOlderSentinel);
    CHECK_MSG(home.run(payload) == HookOutcome::pending_no_perch, "payload {}", payload);
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "{}", payload);
    CHECK_MSG(!platform::path_exists(home.spool("elsewhere")), "payload {}", payload);
  }
}

// Both blocks set up a home where an unguarded run would emit. The first guard comes from the
// context and must act before the payload is read; the second is a payload member, so it can act
// only after reading.
UNIT_TEST(hook_guards_touch_nothing) {
  {
    HookHome home;
    testing::make_perch(home.path(), "test-kiv", "test-session", "listen");
    home.write_sentinel_bytes(kOlderSentinel);
    auto context = testing::home_context(home.path(), kInstalled);
    context.echo_commune = EchoCommuneGuard::set;
    // Calls the hook directly because HookHome::run supplies its own reader, and this block needs
    // one that counts its calls.
    std::ostringstream diagnostics;
    int reads = 0;
    const auto outcome = run_hook_idle(
        context, [&] { return ++reads, std::string(kPayload); }, diagnostics);
    CHECK(outcome == HookOutcome::guarded);
    CHECK_EQ(reads, 0, "the payload must not be read under the echo-commune guard");
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "sentinel");
    CHECK(!platform::path_exists(home.spool("test-kiv")));
  }
  {
    HookHome home;
    testing::make_perch(home.path(), "test-kiv", "test-session", "listen");
    home.write_sentinel_bytes(kOlderSentinel);
    CHECK(home.run(R"({"session_id":"test-session","stop_hook_active":true})") ==
          HookOutcome::guarded);
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "sentinel");
    CHECK(!platform::path_exists(home.spool("test-kiv")));
  }
}

UNIT_TEST(hook_enqueue_failure_keeps_the_change_pending) {
  HookHome home;
  testing::make_perch(home.path(), "test-kiv", "test-session", "listen");
  // A directory at the spool's path makes the enqueue fail while the perch itself stays valid.
  std::filesystem::create_directories(home.spool("test-kiv"));  // not a database
  home.write_sentinel_bytes(kOlderSentinel);
  CHECK(home.run(kPayload) == HookOutcome::enqueue_failed);
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "sentinel");
  const std::string diagnostics = home.diagnostics();
  CHECK_MSG(diagnostics.find("left pending") != std::string::npos, "got: {}", diagnostics);
  // The first newline must be the last character. Empty text would pass as well, since npos equals
  // 0 - 1 in size_t, so the check above is what rules it out.
  CHECK_MSG(diagnostics.find('\n') == diagnostics.size() - 1, "one line: {}", diagnostics);
}

UNIT_TEST(hook_invalid_installed_version_changes_nothing) {
  HookHome home;
  testing::make_perch(home.path(), "test-kiv", "test-session", "listen");
  home.write_sentinel_bytes(kOlderSentinel);
  // The newline inside the version must come out as '?', which keeps the diagnostic to one line.
  CHECK(home.run(kPayload, testing::home_context(home.path(), "dev\nbuild")) ==
        HookOutcome::failed);
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "sentinel");
  CHECK_EQ(home.diagnostics(),
           std::string("kiv: hook-idle: installed version 'dev?build' is not a valid semver "
                       "version\n"),
           "diagnostics");
}

// Eight hooks see the same older sentinel at once. Exactly one may emit; the outcomes of the other
// seven are left open, and the row count confirms that none of them wrote a reminder.
UNIT_TEST(hook_racing_runs_emit_one_reminder) {
  HookHome home;
  testing::make_perch(home.path(), "test-kiv", "test-session", "listen");
  home.write_sentinel_bytes(kOlderSentinel);
  const auto context = testing::home_context(home.path(), kInstalled);
  std::atomic<int> emitted = 0;
  std::vector<std::thread> hooks;
  for (int i = 0; i < 8; ++i) {
    hooks.emplace_back([&] {
      // Each thread has its own stream, because HookHome::run would have them all write to one
      // unsynchronized member.
      std::ostringstream diagnostics;
      const auto outcome = run_hook_idle(
          context, [] { return std::string(kPayload); }, diagnostics);
      if (outcome == HookOutcome::emitted)
        ++emitted;
    });
  }
  // The threads hold references to locals of this test, and the counts below are final only after
  // all have ended.
  for (auto& hook : hooks) hook.join();
  CHECK_EQ(emitted.load(), 1, "emitted outcomes");
  CHECK_EQ(testing::version_change_rows(home.spool("test-kiv")), std::int64_t{1}, "rows");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kCurrentSentinel), "sentinel");
}

}  // namespace
}  // namespace kiv
