// Fault figures for kiv hook-idle: kills at random moments, hooks against a
// spool held by another connection, and many hooks at once. Each figure is
// printed beside its target; the exit status says whether all were met.
//
//   kiv_faults KIV [KILLS]

#include <fcntl.h>
#include <signal.h>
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

#include "platform/file_io.h"
#include "platform/sqlite.h"
#include "platform/system_error.h"
#include "platform/temp_dir.h"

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
  Home() : dir_("kiv-faults-") {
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

// Starts `kiv hook-idle` on `home`, its payload on stdin and stderr discarded.
pid_t start_hook(const Home& home) {
  const pid_t pid = ::fork();
  if (pid < 0)
    throw platform::system_error("fork");
  if (pid == 0) {
    const int in = ::open(home.payload().c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || ::dup2(in, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
      ::_exit(127);
    const std::string home_var = "QRX_HOME=" + home.path().string();
    const std::string root_var = "ZEDODE_PLUGIN_ROOT=" + home.path().string();
    const char* env[] = {home_var.c_str(), root_var.c_str(), "QRX_OVERRIDE_PKG_VERSION=1.10.10",
                         nullptr};
    const char* argv[] = {kiv_program.c_str(), "hook-idle", nullptr};
    ::execve(kiv_program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(env));
    ::_exit(127);
  }
  return pid;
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
    std::fprintf(stderr, "usage: kiv_faults KIV [KILLS]\n");
    return 2;
  }
  kiv_program = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 400;
  try {
    std::printf("%-44s %-40s %-14s %s\n", "figure", "measured", "target", "");
    bool met = kills(count);
    met = held_spool(std::chrono::seconds(40)) && met;
    met = crowd(50, 20) && met;
    return met ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kiv_faults: %s\n", error.what());
    return 2;
  }
}
