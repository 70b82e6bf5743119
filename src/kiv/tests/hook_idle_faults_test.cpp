// The Stop hook run as a program under faults that only a whole process
// shows: errors and a kill injected by strace, another user's permissions,
// and FIFOs where kiv expects its own files.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kiv/changelog.h"
#include "kiv/echo_commune.h"
#include "kiv/hook_idle.h"
#include "kiv/sentinel.h"
#include "kiv/spool.h"
#include "kiv_tests/fixtures.h"
#include "kiv_tests/kiv_program.h"
#include "kiv_tests/test_system.h"
#include "platform/file_io.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/kiv_home.h"
#include "testkit/scratch_dir.h"
#include "testkit/shared_texts.h"
#include "testkit/text.h"

namespace kiv {
namespace {

using testkit::contains;
using testkit::kCurrentSentinel;
using testkit::kOlderSentinel;

// A home with the fixture changelog, the perch of session "test-session"
// and a sentinel one release behind: every stop has a change to deliver.
// Takes the owner's write bit from a directory for its own lifetime, so
// that the home holding it can be removed afterwards also by a user who is
// not root (unlinking inside needs the bit). Throws std::filesystem_error.
class WriteBitTaken {
 public:
  explicit WriteBitTaken(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::filesystem::permissions(directory_, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
  }
  WriteBitTaken(const WriteBitTaken&) = delete;
  WriteBitTaken& operator=(const WriteBitTaken&) = delete;
  /// Gives the bit back; a failure leaves the home to its remover's warning.
  ~WriteBitTaken() {
    std::error_code ignored;
    std::filesystem::permissions(directory_, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ignored);
  }

 private:
  std::filesystem::path directory_;
};

// Who the home must let in besides root: the user of unprivileged_wrapper().
enum class HomeUser { root, unprivileged };

class PendingHome {
 public:
  explicit PendingHome(HomeUser user = HomeUser::root)
      : home_(user == HomeUser::unprivileged ? testing::unprivileged_scratch_dir()
                                             : testkit::scratch_dir("kiv-test-")) {
    platform::write_file(path() / "CHANGELOG.md", testkit::kFixtureChangelog);
    testing::add_perch(path(), "test-kiv", "test-session", "listen");
    platform::write_file(sentinel(), kOlderSentinel);
  }
  const std::filesystem::path& path() const { return home_.path(); }
  std::filesystem::path sentinel() const { return path() / kSentinelFileName; }
  std::filesystem::path perch() const { return path() / "kivery" / "test-kiv"; }
  std::filesystem::path spool() const { return perch() / kSpoolFileName; }
  std::optional<std::string> sentinel_bytes() const { return platform::read_file(sentinel()); }
  std::int64_t rows() const { return testkit::count_version_changes(spool()); }
  std::vector<std::string> temporaries() const {
    auto names = testing::temporaries_in(path());
    for (auto& name : testing::temporaries_in(perch())) names.push_back(std::move(name));
    return names;
  }

  /// One stop, run by `wrapper` (empty: directly).
  platform::ChildResult stop(std::vector<std::string> wrapper = {},
                             std::string_view payload = testing::kSessionPayload) const {
    return testing::run_kiv({.arguments = {"hook-idle"},
                             .home = path(),
                             .input = std::string(payload),
                             .wrapper = std::move(wrapper)});
  }

 private:
  platform::TempDir home_;
};

// strace running kiv with `inject` (strace's -e inject= value), optionally
// only on calls that touch `path`.
std::vector<std::string> strace_injecting(const std::filesystem::path& strace,
                                          const std::string& inject,
                                          const std::optional<std::filesystem::path>& path = {}) {
  // LeakSanitizer cannot work under a tracer and would abort a sanitized kiv
  // at its exit; the other sanitizers keep watching.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  const std::string no_leak_check =
      "ASAN_OPTIONS=" +
      (sanitizer_options != nullptr ? std::string(sanitizer_options) + ":" : std::string()) +
      "detect_leaks=0";
  std::vector<std::string> command = {strace.string(),   "-f", "-qq",         "-o",
                                      "/dev/null",       "-E", no_leak_check, "-e",
                                      "inject=" + inject};
  if (path) {
    command.push_back("-P");
    command.push_back(path->string());
  }
  return command;
}

UNIT_TEST(hook_whose_sentinel_cannot_be_advanced_queues_the_change_once) {
  const auto strace = testing::require_strace();
  const PendingHome home;
  for (int stop = 1; stop <= 3; ++stop) {
    const auto run = home.stop(strace_injecting(strace, "rename:error=EROFS"));
    CHECK_MSG(run.status.success(), "stop {}: {}", stop, run.status.describe());
    CHECK_MSG(contains(run.err, "queued, but the sentinel was not advanced") &&
                  contains(run.err, "Read-only file system"),
              "stop {} says why: {}", stop, run.err);
    CHECK_EQ(home.rows(), std::int64_t{1}, "rows after stop {}", stop);
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "stop {}", stop);
  }
  const auto healed = home.stop();
  CHECK_EQ(healed.err, std::string(), "a normal stop after the fault");
  CHECK_EQ(home.rows(), std::int64_t{1}, "still one row");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kCurrentSentinel), "advanced");
  CHECK_MSG(home.temporaries().empty(), "left behind: {}", home.temporaries().front());
}

UNIT_TEST(hook_in_a_read_only_home_with_a_writable_perch_queues_the_change_once) {
  const auto unprivileged = testing::unprivileged_wrapper();
  const PendingHome home(HomeUser::unprivileged);
  // An earlier run made the lock file; then the home lost its write bit.
  platform::write_file(home.path() / ".last-seen-version.lock", "");
  testing::give_to_unprivileged(home.path());
  const WriteBitTaken read_only(home.path());
  for (int stop = 1; stop <= 3; ++stop) {
    const auto run = home.stop(unprivileged);
    CHECK_MSG(contains(run.err, "queued, but the sentinel was not advanced") &&
                  contains(run.err, "Permission denied"),
              "stop {} says why: {}", stop, run.err);
    CHECK_EQ(home.rows(), std::int64_t{1}, "rows after stop {}", stop);
  }
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "still pending");
}

UNIT_TEST(hook_killed_between_commit_and_rename_delivers_once_and_leaves_nothing) {
  const auto strace = testing::require_strace();
  const PendingHome home;
  const auto killed = home.stop(strace_injecting(strace, "rename:signal=KILL"));
  CHECK_EQ(killed.status.signal().value_or(0) == 9 || killed.status.code() == 137, true,
           "killed at the rename: {}", killed.status.describe());
  CHECK_EQ(home.rows(), std::int64_t{1}, "the message was committed before the kill");
  CHECK_MSG(!home.temporaries().empty(), "the kill left the sentinel's temporary");
  const auto next = home.stop();
  CHECK_EQ(next.err, std::string(), "the next stop");
  CHECK_EQ(home.rows(), std::int64_t{1}, "one row after the next stop");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kCurrentSentinel), "advanced");
  CHECK_MSG(home.temporaries().empty(), "left behind: {}", home.temporaries().front());
}

struct UnreadableCase {
  std::string_view name;
  std::function<std::vector<std::string>(const PendingHome&)> prepare;
  std::string_view reason;
};

UNIT_TEST(hook_leaves_a_sentinel_it_cannot_read_and_keeps_the_change) {
  const std::vector<UnreadableCase> cases = {
      {"EIO",
       [](const PendingHome& home) {
         return strace_injecting(testing::require_strace(), "read:error=EIO", home.sentinel());
       },
       "read "},
      {"EACCES",
       [](const PendingHome& home) {
         auto unprivileged = testing::unprivileged_wrapper();
         testing::give_to_unprivileged(home.path());
         // Root's file in a home the user may write: only reading is denied.
         platform::write_file(home.sentinel(), kOlderSentinel);
         testing::give_to_root(home.sentinel());
         std::filesystem::permissions(home.sentinel(), std::filesystem::perms::none);
         return unprivileged;
       },
       "open "},
  };
  for (const auto& c : cases) {
    const PendingHome home(HomeUser::unprivileged);
    const auto run = home.stop(c.prepare(home));
    CHECK_MSG(run.status.success(), "{}: {}", c.name, run.status.describe());
    CHECK_MSG(contains(run.err, std::string(c.reason) + home.sentinel().string()) &&
                  contains(run.err, "the sentinel is left as it is"),
              "{}: says why: {}", c.name, run.err);
    CHECK_EQ(home.rows(), std::int64_t{0}, "{}: nothing queued", c.name);
    std::filesystem::permissions(home.sentinel(), std::filesystem::perms::owner_read);
    CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "{}", c.name);
    CHECK_EQ(home.stop().err, std::string(), "{}: a normal stop", c.name);
    CHECK_EQ(home.rows(), std::int64_t{1}, "{}: the change was kept for it", c.name);
  }
}

struct FifoCase {
  std::string_view name;
  std::function<std::filesystem::path(const PendingHome&)> fifo;  // made a FIFO
  std::string_view sentinel;  // the sentinel's bytes before the stop
  std::string_view payload;
  std::int64_t rows;
};

UNIT_TEST(hook_never_waits_on_a_fifo_in_place_of_its_files) {
  const std::vector<FifoCase> cases = {
      {"sentinel", [](const auto& h) { return h.sentinel(); }, "", testing::kSessionPayload, 0},
      {"another perch's info.json, on the equal path",
       [](const auto& h) {
         std::filesystem::create_directories(h.path() / "kivery" / "a-odd");
         return h.path() / "kivery" / "a-odd" / "info.json";
       },
       kCurrentSentinel, testing::kSessionPayload, 0},
      {"CHANGELOG.md", [](const auto& h) { return h.path() / "CHANGELOG.md"; }, kOlderSentinel,
       testing::kSessionPayload, 1},
      {".more-done",
       [](const auto& h) {
         testing::add_perch(h.path(), "live", "live-session", "live");
         testing::add_perch(h.path(), "live-psyche", "psyche-session", "psyche");
         return h.path() / "kivery" / "live-psyche" / kCompanionMarker;
       },
       kCurrentSentinel, R"({"session_id":"live-session"})", 0},
  };
  for (const auto& c : cases) {
    const PendingHome home;
    const auto fifo = c.fifo(home);
    std::filesystem::remove(fifo);
    if (!c.sentinel.empty())
      platform::write_file(home.sentinel(), c.sentinel);
    testing::make_fifo(fifo);
    const auto run = home.stop({}, c.payload);  // fails the case on a hang
    CHECK_MSG(run.status.success(), "{}: {}", c.name, run.status.describe());
    CHECK_MSG(contains(run.err, fifo.string() + " is a FIFO, not a regular file"),
              "{}: names the FIFO: {}", c.name, run.err);
    CHECK_EQ(home.rows(), c.rows, "{}: rows", c.name);
  }
}

UNIT_TEST(hook_delivers_every_replay_on_a_file_system_with_whole_second_times) {
  const testing::CoarseTimestampMount mount;
  const auto home = mount.path() / "home";
  std::filesystem::create_directories(home);
  platform::write_file(home / "CHANGELOG.md", testkit::kFixtureChangelog);
  testing::add_perch(home, "test-kiv", "test-session", "listen");
  platform::write_file(home / kSentinelFileName, kCurrentSentinel);
  const auto spool = home / "kivery" / "test-kiv" / kSpoolFileName;
  // Rounds a few milliseconds long: most fall in the same second as the one
  // before, where the replayed sentinel gets the inode, time and size of the
  // sentinel the previous round answered.
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    const auto remind = testing::run_kiv(
        {.arguments = {"version-remind", "1.10.9"}, .home = home, .input = "", .wrapper = {}});
    CHECK_MSG(remind.status.success(), "round {}: version-remind: {}", round, remind.err);
    const auto stop = testing::run_kiv({.arguments = {"hook-idle"},
                                        .home = home,
                                        .input = std::string(testing::kSessionPayload),
                                        .wrapper = {}});
    CHECK_EQ(stop.err, std::string(), "round {}: hook-idle", round);
    CHECK_EQ(testkit::count_version_changes(spool), std::int64_t{round}, "rows after round {}",
             round);
    CHECK_EQ(platform::read_file(home / kSentinelFileName),
             std::optional<std::string>(kCurrentSentinel), "round {}: advanced", round);
  }
}

UNIT_TEST(hook_never_writes_through_a_hard_link_to_another_users_file) {
  const auto unprivileged =
      testing::unprivileged_wrapper();  // skips unless root can drop to nobody
  const PendingHome home;
  const auto outside = testkit::scratch_dir("kiv-test-");
  const auto target = outside.path() / "their.db";
  platform::write_file(target, "");
  testing::give_to_unprivileged(target);
  std::filesystem::create_hard_link(target, home.spool());
  const auto run = home.stop();  // kiv as root: only its own refusal protects the file
  CHECK_MSG(run.status.success(), "{}", run.status.describe());
  CHECK_MSG(contains(run.err, "refused " + home.spool().string() +
                                  ": a hard link (2 names for one file), not written through") &&
                contains(run.err, "left pending"),
            "names the link: {}", run.err);
  CHECK_EQ(platform::read_file(target), std::optional<std::string>(""), "their file");
  CHECK_EQ(std::filesystem::file_size(target), std::uintmax_t{0}, "their file's size");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "still pending");
}

// Longer than a hook ever runs, shorter than the writer below lives: a run
// that ends by then gave up on its own. How close to its 10 s a hook ends is
// measured by bench/kiv_faults.sh, not here, where a loaded machine with
// sanitizers could stretch it.
constexpr std::chrono::seconds kGaveUpBefore{30};

UNIT_TEST(hook_with_its_stdin_left_open_gives_up_at_its_budget_and_changes_nothing) {
  const PendingHome home;
  const auto scratch = testkit::scratch_dir("kiv-test-");
  const auto fifo = scratch.path() / "payload";
  testing::make_fifo(fifo);
  // The payload is written, then its writer lives on without closing it.
  const std::string script = "{ printf '%s' '" + std::string(testing::kSessionPayload) +
                             "'; exec sleep 60; } >\"$0\" 2>/dev/null & exec \"$@\" <\"$0\"";
  const auto run = home.stop({"/bin/sh", "-c", script, fifo.string()});
  CHECK_MSG(run.status.success(), "{}: {}", run.status.describe(), run.err);
  CHECK_EQ(run.err,
           std::string("kiv: hook-idle: stdin was not closed within the hook's 9 s budget; this "
                       "stop changes nothing\n"),
           "says what it waited for");
  // The lower bound shows it waited for the payload's end; the upper one
  // that it did not wait for the writer (60 s).
  CHECK_MSG(run.duration >= std::chrono::seconds(9), "ended early: {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(run.duration).count());
  CHECK_MSG(run.duration < kGaveUpBefore, "took {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(run.duration).count());
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "untouched");
  CHECK_EQ(home.rows(), std::int64_t{0}, "nothing queued");
}

UNIT_TEST(hook_whose_stderr_reader_is_gone_still_delivers) {
  const PendingHome home;
  // Something to say before the message is queued: the changelog is refused.
  std::filesystem::resize_file(home.path() / "CHANGELOG.md", kChangelogLimit + 1);
  const auto run = home.stop(testing::stderr_reader_gone_wrapper());
  CHECK_MSG(run.status.success(), "{}; stdout: {}", run.status.describe(), run.out);
  CHECK_EQ(home.rows(), std::int64_t{1}, "queued");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kCurrentSentinel), "advanced");
}

UNIT_TEST(hook_names_a_perch_directory_it_cannot_write) {
  const auto unprivileged = testing::unprivileged_wrapper();
  const PendingHome home(HomeUser::unprivileged);
  platform::write_file(home.sentinel(), R"({"version":"1.10.5"})");
  CHECK_EQ(home.stop().err, std::string(), "the first stop makes the spool");
  platform::write_file(home.sentinel(), kOlderSentinel);
  testing::give_to_unprivileged(home.path());
  // The spool stays writable; its directory refuses the journal.
  const WriteBitTaken read_only(home.perch());
  const auto run = home.stop(unprivileged);
  CHECK_MSG(contains(run.err, "its directory " + home.perch().string() +
                                  " is not writable: Permission denied"),
            "names the directory: {}", run.err);
  CHECK_MSG(!contains(run.err, "readonly database"), "SQLite's guess: {}", run.err);
  CHECK_EQ(home.rows(), std::int64_t{1}, "nothing more queued");
  CHECK_EQ(home.sentinel_bytes(), std::optional<std::string>(kOlderSentinel), "still pending");
}

}  // namespace
}  // namespace kiv
