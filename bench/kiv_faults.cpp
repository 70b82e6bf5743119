// Fault figures for kiv hook-idle: kills at random moments, hooks against a
// spool held by another connection, and many hooks at once. Each figure is
// printed beside its target; the exit status says whether all were met.
//
//   kiv_faults KIV [KILLS [COARSE_DIR [REPLAYS]]]
//
// COARSE_DIR is a directory on a file system with whole-second times, for
// the replay figure (bench/kiv_faults.sh mounts one when it runs as root).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd_io.h"
#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "platform/system_error.h"
#include "platform/temp_dir.h"
#include "platform/unique_fd.h"
#include "testkit/removal_words.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOlder = R"({"version":"1.10.9"})";
constexpr std::string_view kCurrent = R"({"version":"1.10.10"})";
constexpr std::string_view kPayload = R"({"session_id":"s1"})";
constexpr const char* kChangelog =
    "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- New.\n\n## [1.10.9] - 2026-05-15\n\n- Old.\n";

std::string kiv_program;

// A kiv home: changelog, the perch of session s1, an older sentinel.
class Home {
 public:
  Home() : dir_(testkit::temp_dir("kiv-faults-")) {
    platform::write_file(dir_.path() / "CHANGELOG.md", kChangelog);
    fs::create_directories(perch());
    platform::write_file(perch() / "info.json", R"({"session_id":"s1","mode":"listen"})");
    platform::write_file(sentinel(), kOlder);
    platform::write_file(payload(), kPayload);
  }
  const fs::path& path() const { return dir_.path(); }
  fs::path perch() const { return path() / "kivery" / "p1"; }
  fs::path sentinel() const { return path() / "last-seen-version.json"; }
  fs::path spool() const { return perch() / "spool.db"; }
  fs::path payload() const { return path() / ".payload"; }

  // Rows of the change 1.10.9 -> 1.10.10; -1 when the spool cannot be read.
  long rows() const {
    if (!platform::path_exists(spool()))
      return 0;
    auto db = platform::SqliteDatabase::open(spool().string(), SQLITE_OPEN_READONLY);
    if (!db)
      return -1;
    auto statement = platform::SqliteStatement::prepare(
        *db,
        "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change' AND body LIKE "
        "'%<old>1.10.9</old>%'");
    if (!statement || statement->step() != SQLITE_ROW)
      return -1;
    return static_cast<long>(statement->column_int64(0).value_or(-1));
  }
  bool sentinel_is_current() const {
    return platform::read_file(sentinel()) == std::string(kCurrent);
  }
  // Temporaries of kiv runs left in the home or the perch.
  int temporaries() const {
    int count = 0;
    for (const auto& dir : {path(), perch()}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        count += name.starts_with('.') && (name.find(".tmp-") != std::string::npos ||
                                           name.find(".new-") != std::string::npos);
      }
    }
    return count;
  }

 private:
  platform::TempDir dir_;
};

// Starts kiv with `arguments` on the home at `home`, stdin from `input`
// (a descriptor of this process; -1: the home's payload file) and its
// output discarded.
pid_t start_kiv(const fs::path& home, std::vector<std::string> arguments, int input = -1) {
  const pid_t pid = ::fork();
  if (pid < 0)
    throw platform::system_error("fork");
  if (pid == 0) {
    const int in = input >= 0 ? input : ::open((home / ".payload").c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || ::dup2(in, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
      ::_exit(127);
    const std::string home_var = "QRX_HOME=" + home.string();
    const std::string root_var = "ZEDODE_PLUGIN_ROOT=" + home.string();
    const char* env[] = {home_var.c_str(), root_var.c_str(), "QRX_OVERRIDE_PKG_VERSION=1.10.10",
                         nullptr};
    std::vector<const char*> argv = {kiv_program.c_str()};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    ::execve(kiv_program.c_str(), const_cast<char* const*>(argv.data()),
             const_cast<char* const*>(env));
    ::_exit(127);
  }
  return pid;
}

// Starts `kiv hook-idle` on `home`, its payload on stdin (or `input`).
pid_t start_hook(const Home& home, int input = -1) {
  return start_kiv(home.path(), {"hook-idle"}, input);
}

// Waits for `pid`; true when it was killed by a signal.
bool reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      throw platform::system_error("waitpid");
  }
  return WIFSIGNALED(status);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One row of the report; `met` is none for a row that only informs.
void print(const char* figure, const std::string& measured, const char* target,
           std::optional<bool> met) {
  std::printf("%-44s %-40s %-14s %s\n", figure, measured.c_str(), target,
              !met   ? ""
              : *met ? "met"
                     : "MISSED");
}

// The median time of a full emission run, to spread the kills over it.
Clock::duration emission_time() {
  std::vector<Clock::duration> times;
  for (int i = 0; i < 15; ++i) {
    const Home home;
    const auto start = Clock::now();
    reap(start_hook(home));
    times.push_back(Clock::now() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool kills(int count) {
  const auto span = emission_time() * 3 / 2;
  std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<long> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
  int killed = 0, bad_rows = 0, stray = 0, not_advanced = 0;
  for (int i = 0; i < count; ++i) {
    const Home home;
    const pid_t pid = start_hook(home);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    killed += reap(pid);
    reap(start_hook(home));  // the normal run
    bad_rows += home.rows() != 1;
    stray += home.temporaries() != 0;
    not_advanced += !home.sentinel_is_current();
  }
  const bool met = bad_rows == 0 && stray == 0 && not_advanced == 0;
  print("kills at random moments, then a normal run",
        std::to_string(count) + " runs (" + std::to_string(killed) + " killed mid-run, 0-" +
            std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(span).count()) +
            " us)",
        "-", std::nullopt);
  print("  homes without exactly one row", std::to_string(bad_rows), "0", bad_rows == 0);
  print("  homes with a stray temporary file", std::to_string(stray), "0", stray == 0);
  print("  homes whose sentinel did not advance", std::to_string(not_advanced), "0",
        not_advanced == 0);
  return met;
}

bool held_spool(std::chrono::seconds hold) {
  const Home home;
  platform::write_file(home.sentinel(), R"({"version":"1.10.5"})");
  reap(start_hook(home));  // creates the spool
  platform::write_file(home.sentinel(), kOlder);
  auto holder = platform::SqliteDatabase::open(home.spool().string(), SQLITE_OPEN_READWRITE);
  if (!holder || holder->exec("BEGIN EXCLUSIVE"))
    throw std::runtime_error("cannot hold the spool");
  const auto start = Clock::now();
  std::vector<pid_t> hooks;
  for (int i = 0; i < 6; ++i) hooks.push_back(start_hook(home));
  // Reaped in the order they end, so each time is that hook's own.
  std::vector<double> ends;
  while (ends.size() < hooks.size()) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0 && errno != EINTR)
      throw platform::system_error("waitpid");
    if (std::find(hooks.begin(), hooks.end(), pid) != hooks.end())
      ends.push_back(seconds(Clock::now() - start));
  }
  std::this_thread::sleep_until(start + hold);  // the hold lasts its full time
  holder->exec("COMMIT");
  reap(start_hook(home));
  std::sort(ends.begin(), ends.end());
  std::string measured;
  for (const double end : ends) measured += std::to_string(end).substr(0, 4) + " ";
  const bool in_time = ends.back() <= 10.0;
  print("6 hooks, spool held (BEGIN EXCLUSIVE) 40 s", "ends at " + measured + "s", "all <= 10 s",
        in_time);
  const bool delivered = home.rows() == 1 && home.sentinel_is_current();
  print("  then a normal run: rows of the change", std::to_string(home.rows()), "1", delivered);
  return in_time && delivered;
}

// A spool whose write lock one connection holds for 8.7 s while another
// opens a read transaction at 8.4 s and keeps it: the hook's BEGIN waits
// for the first, its COMMIT for the second, on one budget.
bool two_holders() {
  const Home home;
  platform::write_file(home.sentinel(), R"({"version":"1.10.5"})");
  reap(start_hook(home));  // creates the spool
  platform::write_file(home.sentinel(), kOlder);
  const auto open = [&] {
    auto db = platform::SqliteDatabase::open(home.spool().string(), SQLITE_OPEN_READWRITE);
    if (!db)
      throw std::runtime_error("cannot open the spool");
    return std::move(*db);
  };
  auto writer = open();
  auto reader = open();
  if (writer.exec("BEGIN IMMEDIATE"))
    throw std::runtime_error("cannot hold the spool's write lock");
  const auto start = Clock::now();
  const pid_t hook = start_hook(home);
  std::this_thread::sleep_until(start + std::chrono::milliseconds(8400));
  if (reader.exec("BEGIN; SELECT COUNT(*) FROM messages"))
    throw std::runtime_error("cannot open a read transaction");
  std::this_thread::sleep_until(start + std::chrono::milliseconds(8700));
  writer.exec("ROLLBACK");  // a COMMIT would wait for the reader
  reap(hook);
  const double ended = seconds(Clock::now() - start);
  reader.exec("COMMIT");
  reap(start_hook(home));
  const bool in_time = ended <= 10.0;
  print("write lock held 8.7 s, a reader from 8.4 s on",
        "ended at " + std::to_string(ended).substr(0, 5) + " s", "<= 10 s", in_time);
  const bool delivered = home.rows() == 1 && home.sentinel_is_current();
  print("  then a normal run: rows of the change", std::to_string(home.rows()), "1", delivered);
  return in_time && delivered;
}

// Whether `pid` has ended, reaping it then; never waits.
bool reaped_now(pid_t pid) {
  int status = 0;
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done < 0 && errno != EINTR)
    throw platform::system_error("waitpid");
  return done == pid;
}

// A payload written to a pipe that its writer keeps open for 30 s.
bool open_stdin() {
  const Home home;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw platform::system_error("pipe2");
  const platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);
  platform::write_all(write_end.get(), kPayload, "payload pipe");
  const auto start = Clock::now();
  const pid_t hook = start_hook(home, read_end.get());
  // A kiv that waits for the end of its input gets it after 30 s.
  bool ended_by_itself = true;
  while (!reaped_now(hook)) {
    if (Clock::now() - start >= std::chrono::seconds(30) && write_end) {
      write_end.reset();
      ended_by_itself = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double ended = seconds(Clock::now() - start);
  if (!ended_by_itself)
    std::printf("  (the hook was still reading when its stdin was closed at 30 s)\n");
  const bool in_time = ended <= 10.0;
  const bool untouched = home.rows() == 0 && !home.sentinel_is_current();
  print("payload written, stdin left open", "ended at " + std::to_string(ended).substr(0, 5) + " s",
        "<= 10 s", in_time);
  print("  rows, sentinel advanced",
        std::to_string(home.rows()) + ", " + (home.sentinel_is_current() ? "yes" : "no"), "0, no",
        untouched);
  return in_time && untouched;
}

// Replays (version-remind 1.10.9, then a stop) on a file system with
// whole-second times, where a replayed sentinel often gets the inode, time
// and size of the one the previous round answered.
bool replays(const fs::path& coarse_root, int rounds) {
  const fs::path home = coarse_root / ("kiv-faults-" + std::to_string(::getpid()));
  fs::create_directories(home / "kivery" / "p1");
  platform::write_file(home / "CHANGELOG.md", kChangelog);
  platform::write_file(home / "kivery" / "p1" / "info.json",
                       R"({"session_id":"s1","mode":"listen"})");
  platform::write_file(home / "last-seen-version.json", kCurrent);
  platform::write_file(home / ".payload", kPayload);
  int same_stamp = 0;
  struct stat previous {};
  for (int round = 0; round < rounds; ++round) {
    reap(start_kiv(home, {"version-remind", "1.10.9"}));
    struct stat replayed {};
    if (::stat((home / "last-seen-version.json").c_str(), &replayed) != 0)
      throw platform::system_error("stat sentinel");
    same_stamp += round > 0 && replayed.st_ino == previous.st_ino &&
                  replayed.st_mtim.tv_sec == previous.st_mtim.tv_sec &&
                  replayed.st_mtim.tv_nsec == previous.st_mtim.tv_nsec;
    previous = replayed;
    reap(start_kiv(home, {"hook-idle"}));
  }
  const auto spool = home / "kivery" / "p1" / "spool.db";
  long rows = -1;
  if (auto db = platform::SqliteDatabase::open(spool.string(), SQLITE_OPEN_READONLY)) {
    auto statement = platform::SqliteStatement::prepare(
        *db, "SELECT COUNT(*) FROM messages WHERE from_id = 'version-change'");
    if (statement && statement->step() == SQLITE_ROW)
      rows = static_cast<long>(statement->column_int64(0).value_or(-1));
  }
  fs::remove_all(home);
  print("replay then stop, whole-second file system",
        std::to_string(rounds) + " rounds, " + std::to_string(same_stamp) +
            " replays with the last stamp",
        "-", std::nullopt);
  print("  rounds delivered", std::to_string(rows) + " of " + std::to_string(rounds), "all",
        rows == rounds);
  return rows == rounds;
}

bool crowd(int hooks_at_once, int rounds) {
  int good = 0;
  for (int round = 0; round < rounds; ++round) {
    const Home home;
    std::vector<pid_t> hooks;
    for (int i = 0; i < hooks_at_once; ++i) hooks.push_back(start_hook(home));
    for (const pid_t pid : hooks) reap(pid);
    good += home.rows() == 1 && home.sentinel_is_current() && home.temporaries() == 0;
  }
  print("50 concurrent hooks: rounds with one row",
        std::to_string(good) + " of " + std::to_string(rounds), "all", good == rounds);
  return good == rounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kiv_faults KIV [KILLS [COARSE_DIR [REPLAYS]]]\n");
    return 2;
  }
  kiv_program = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 400;
  const char* coarse_root = argc > 3 && argv[3][0] != '\0' ? argv[3] : nullptr;
  const int replay_rounds = argc > 4 ? std::atoi(argv[4]) : 1000;
  try {
    std::printf("%-44s %-40s %-14s %s\n", "figure", "measured", "target", "");
    bool met = kills(count);
    met = held_spool(std::chrono::seconds(40)) && met;
    met = two_holders() && met;
    met = open_stdin() && met;
    met = crowd(50, 20) && met;
    if (coarse_root != nullptr)
      met = replays(coarse_root, replay_rounds) && met;
    else
      print("replay then stop, whole-second file system", "skipped: no such file system given", "-",
            std::nullopt);
    return met ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kiv_faults: %s\n", error.what());
    return 2;
  }
}
