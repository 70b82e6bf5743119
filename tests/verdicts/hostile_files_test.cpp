// Nothing is lost and nothing outside is touched when kiv or the user leaves
// hostile files, checked from outside: the JUnit report survives kills and
// concurrent runs, the suite's own reads of a home never block or run
// without end, removing a home never enters a mount, a TMPDIR too long for
// the homes is said at start, and --diagnose on a crowded home stays small.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/mount_identity.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"
#include "testkit/shared_texts.h"
#include "verdicts/double_plan.h"
#include "verdicts/expectation.h"
#include "verdicts/outcome_checks.h"
#include "verdicts/suite_run.h"

namespace {

namespace fs = std::filesystem;
using namespace verdicts;
using nlohmann::json;

// The perch whose spool the hostile-file rows replace. The expected path spool_at spells the same
// name out as text, so the two must change together.
constexpr std::string_view kPerch = "test-kiv";

// Sorted because directory_iterator gives no fixed order and callers compare the result with
// literal lists. Names that begin with a dot are included, which matters here since the report's
// temporaries begin with one.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The testsuite element of the JUnit report at `path`; fails when the file
// is not a whole XML document.
pugi::xml_node parsed_suite(pugi::xml_document& document, const fs::path& path) {
  // A missing file becomes text without a root element, which pugixml refuses, so the check below
  // fails and shows the text instead of an exception leaving the helper.
  const auto text = platform::read_file(path).value_or("(unreadable)");
  const pugi::xml_parse_result parsed = document.load_string(text.c_str());
  CHECK_MSG(parsed, "{} must be a whole document: {} at offset {}\n{}", path.string(),
            parsed.description(), parsed.offset, text.substr(0, 3000));
  // pugixml answers a missing child with an empty node, so the chain may run through an absent
  // testsuites element and one check covers both levels. The node returned is a handle into
  // `document`, which is why the caller owns the document and must keep it alive while using the
  // node.
  const auto suite = document.child("testsuites").child("testsuite");
  CHECK_MSG(suite, "a testsuite element in {}", text.substr(0, 3000));
  return suite;
}

// ---------------------------------------------------------------------------
// The JUnit report

UNIT_TEST(a_killed_run_leaves_the_previous_junit_report_intact) {
  const auto reports = testkit::scratch_dir();
  const fs::path report = reports / "report.xml";
  platform::write_file(report, "<previous/>");
  // SIGKILL cannot be caught, so the suite gets no chance to clean up or restore anything. The old
  // bytes survive only if the suite had not touched the report path itself by the time kiv ended.
  const SuiteOutcome run =
      run_suite({.arguments = {"--exact", "sentinel_equal_no_emit", "--junit", report.string()},
                 .plan = quiet_hook().signal_parent_at_exit(SIGKILL)});
  CHECK_EQ(run.status.describe(), platform::ExitStatus::signaled(SIGKILL).describe(),
           "the suite was killed; {}", describe(run));
  CHECK_EQ(platform::read_file(report), std::optional<std::string>("<previous/>"),
           "the previous report");
  // A killed run cannot remove its own test home; run_suite's scratch goes.
  check_no_process_left(run);
}

// The arguments of a run of one case that writes its JUnit report to `report`.
std::vector<std::string> junit_run_arguments(const fs::path& report) {
  // Shared by the killed, the later, the live and the other-namespace runs, so that they compete
  // for the same report path with the same case.
  return {"--exact", "sentinel_equal_no_emit", "--junit", report.string()};
}

// Runs the suite as junit_run_arguments(report) says and kills it as kiv
// ends, so that it leaves its temporary beside `report`; returns the names
// there, that temporary alone. Fails the case otherwise.
std::vector<std::string> leave_a_killed_runs_temporary(const fs::path& report) {
  const SuiteOutcome killed = run_suite({.arguments = junit_run_arguments(report),
                                         .plan = quiet_hook().signal_parent_at_exit(SIGKILL)});
  CHECK_EQ(killed.status.describe(), platform::ExitStatus::signaled(SIGKILL).describe(),
           "the suite was killed; {}", describe(killed));
  // The whole directory is listed, so `report` must lie in a directory of its own and must not
  // exist yet: a previous report or a marker file there would make two names and fail the size
  // check.
  std::vector<std::string> left = names_in(report.parent_path());
  CHECK_EQ(left.size(), std::size_t{1}, "the killed run's temporary");
  return left;
}

// Two temporaries lie beside one report when the later run starts: one whose writer was killed,
// and one whose writer still holds its lock. The first must go and the second must stay.
UNIT_TEST(a_later_run_removes_the_temporary_a_killed_run_left) {
  const auto reports = testkit::scratch_dir();
  const fs::path report = reports / "report.xml";
  const std::vector<std::string> arguments = junit_run_arguments(report);
  // The returned name is not needed: the exact listing at the end has no room for it, so the test
  // fails if it is still there.
  leave_a_killed_runs_temporary(report);
  // A writer that is still running holds its temporary's lock and keeps it.
  const std::string live = fmt::format(".report.xml.tmp-{}-7", ::getpid());
  // The descriptor must stay open until the later run is over, because closing it drops the lock
  // and nothing would then mark the temporary as in use. For process 4321 the file is
  // .report.xml.tmp-4321-7.
  const platform::UniqueFd writer = platform::open_or_create_regular(reports / live);
  CHECK_MSG(
      platform::try_lock_exclusively(writer.get(), reports / live) == platform::LockAttempt::taken,
      "the live writer's lock");
  const SuiteOutcome later = run_suite({.arguments = arguments, .plan = quiet_hook()});
  CHECK_EQ(later.status.describe(), exited(0), "the later run; {}", describe(later));
  // The expected order is the sorted one: a dot sorts before the letter r, so the temporary comes
  // before report.xml.
  CHECK_EQ(names_in(reports.path()), std::vector<std::string>({live, "report.xml"}),
           "beside the report");
  check_nothing_left(later);
}

// An absolute path, so that the existence test, the probe and the run itself start the same
// program without a search through PATH.
constexpr std::string_view kUnshare = "/usr/bin/unshare";

// Why a suite cannot be run in a PID namespace of its own here, or none.
std::optional<std::string> pid_namespace_unavailable() {
  if (::geteuid() != 0)
    return "a PID namespace of its own needs root";
  if (!fs::exists(kUnshare))
    return "unshare(1) from util-linux is needed to run the suite in another PID namespace";
  // Being root is not enough where a container forbids new namespaces, so the probe runs a trivial
  // program with the same flags the test uses, and a refusal there becomes a skip. The -f flag
  // matters because -p puts children, not unshare itself, into the new namespace.
  const auto probe = platform::run_child({.program = std::string(kUnshare),
                                          .arguments = {"-fp", "--mount-proc", "/bin/true"},
                                          .environment = {},
                                          .input = std::nullopt});
  if (!probe.status.success())
    return fmt::format("unshare -fp --mount-proc cannot run here ({}): {}", probe.status.describe(),
                       probe.err);
  return std::nullopt;
}

// Waits until `path` exists or `run` has ended, whichever comes first (at
// most a minute); true when the path exists.
bool exists_before_the_end(const fs::path& path, const std::future<SuiteOutcome>& run) {
  // The steady clock is used so that a change of the system time can neither shorten nor stretch
  // the minute.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < give_up) {
    // The wait is also the pause between two looks at the path. It needs a future started with
    // std::launch::async, since a deferred one never reports ready.
    if (run.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
      break;
  }
  // Looked at once more, because the path may have appeared after the loop's last look and just
  // before the run ended.
  return fs::exists(path);
}

// In a new PID namespace the live run's process id names nothing, or another process. A cleanup
// that judged a temporary by whether its process is alive would delete the live run's file here,
// while one that tries the lock keeps it.
UNIT_TEST(a_run_in_another_pid_namespace_keeps_a_live_runs_junit_temporary) {
  if (const auto why = pid_namespace_unavailable())
    runner::skip(*why);
  const auto reports = testkit::scratch_dir();
  const auto markers = testkit::scratch_dir();
  const fs::path report = reports / "report.xml";
  const std::vector<std::string> arguments = junit_run_arguments(report);
  // This has to come before the live run starts, because the helper expects a single name beside
  // the report.
  const std::vector<std::string> stale = leave_a_killed_runs_temporary(report);

  // The live run's kiv waits until the run in the other namespace is over.
  const fs::path started = markers / "live-kiv-started";
  // Both markers lie outside `reports`, so that the listings of that directory count nothing but
  // reports and temporaries.
  const fs::path other_ended = markers / "other-run-ended";
  // The live run needs a thread of its own because run_suite returns when the suite has ended, and
  // this suite cannot end until the test writes the second marker.
  auto live_run = std::async(std::launch::async, [&] {
    return run_suite(
        {.arguments = arguments,
         .plan =
             quiet_hook().write_file(started.string(), "").wait_for_file(other_ended.string())});
  });
  // The first marker is written by the live run's kiv, so once it exists that run is in the middle
  // of its case. Starting the other run earlier could let it finish before there was anything to
  // keep.
  CHECK_MSG(exists_before_the_end(started, live_run), "the live run's kiv started");
  const SuiteOutcome other =
      run_suite({.arguments = arguments,
                 .plan = quiet_hook(),
                 .start_through = {std::string(kUnshare), "-fp", "--mount-proc"}});
  // The listing must be taken before the marker is written: the marker lets the live kiv end,
  // after which that run puts its report in place and its temporary disappears.
  const std::vector<std::string> after_other = names_in(reports.path());
  platform::write_file(other_ended, "");
  const SuiteOutcome live = live_run.get();

  CHECK_EQ(other.status.describe(), exited(0), "the other namespace's run; {}", describe(other));
  CHECK_EQ(live.status.describe(), exited(0), "the live run; {}", describe(live));
  CHECK_EQ(after_other.size(), std::size_t{2}, "the report and the live run's temporary: {}",
           fmt::join(after_other, ", "));
  // The count of two alone would also hold if the stale temporary had stayed and the live one had
  // been deleted, so the stale name is looked for by itself.
  CHECK_MSG(std::find(after_other.begin(), after_other.end(), stale.front()) == after_other.end(),
            "the killed run's temporary was removed: {}", fmt::join(after_other, ", "));
  CHECK_EQ(names_in(reports.path()), std::vector<std::string>({"report.xml"}),
           "the live run's report in place, no temporary left");
  pugi::xml_document document;
  CHECK_EQ(parsed_suite(document, report).attribute("tests").as_int(), 1, "the live run's report");
  check_nothing_left(live);
  // The other run's processes ended with its namespace; their ids mean
  // nothing here.
  CHECK_MSG(other.leftovers.empty(), "TMPDIR still holds {}", fmt::join(other.leftovers, ", "));
}

// This process's umask, which the suite it starts inherits.
mode_t current_umask() {
  // Read from /proc because umask(2) can report the mask only by setting a new one, which would
  // change it for a moment for every thread of this process.
  const auto status = platform::read_file("/proc/self/status").value_or("");
  const std::size_t at = status.find("\nUmask:\t");
  CHECK_MSG(at != std::string::npos, "a Umask line in /proc/self/status");
  // The marker searched for is 8 characters long with its newline and tab, so the digits start at
  // offset 8. The four digits are octal: "0022" gives 022, which is 18 in decimal.
  return static_cast<mode_t>(std::stoul(status.substr(at + 8, 4), nullptr, 8));
}

// The link leads to a file with its own content and its own mode, so that writing through the link
// and changing the mode through it would each be seen.
UNIT_TEST(a_link_at_the_junit_path_is_replaced_itself_and_never_written_through) {
  const auto reports = testkit::scratch_dir();
  const fs::path victim = reports / "victim";
  platform::write_file(victim, "secret");
  // Mode 0600 differs from the 0644 a report gets under the common umask 022, so a mode set
  // through the link would show.
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path report = reports / "report.xml";
  fs::create_symlink(victim, report);
  const SuiteOutcome run =
      run_suite({.arguments = {"--exact", "sentinel_equal_no_emit", "--junit", report.string()},
                 .plan = quiet_hook()});
  CHECK_EQ(run.status.describe(), exited(0), "status; {}", describe(run));
  CHECK_EQ(platform::read_file(victim), std::optional<std::string>("secret"), "the victim");
  CHECK_MSG(fs::status(victim).permissions() == (fs::perms::owner_read | fs::perms::owner_write),
            "the victim's mode is unchanged");
  // This comes before the stat below, which follows links: with the link still in place, stat
  // would describe the victim and not the report.
  CHECK_MSG(!fs::is_symlink(report), "the link was replaced by the report");
  pugi::xml_document document;
  CHECK_EQ(parsed_suite(document, report).attribute("tests").as_int(), 1, "the report");
  struct stat info {};
  CHECK_EQ(::stat(report.c_str(), &info), 0, "stat the report");
  // The mask 07777 drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky. A umask of 022 gives 0644, and one of 027 gives 0640.
  CHECK_EQ(info.st_mode & 07777, 0644 & ~current_umask(), "the report's mode follows the umask");
  check_nothing_left(run);
}

// An ordinary open of a FIFO for writing blocks until a reader comes, so a suite that opened it
// that way would hang here instead of failing.
UNIT_TEST(a_junit_fifo_that_nobody_reads_is_refused_before_any_case) {
  const auto reports = testkit::scratch_dir();
  const fs::path fifo = reports / "report.xml";
  CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0, "mkfifo");
  // No case is selected, so the whole suite would run if the path were accepted. That gives the
  // zero invocations checked below their meaning.
  const SuiteOutcome run =
      run_suite({.arguments = {"--junit", fifo.string()}, .plan = quiet_hook()});
  CHECK_EQ(run.status.describe(), exited(2), "status; {}", describe(run));
  // "No such device or address" is the text of ENXIO, which a non-blocking open for writing
  // returns when a FIFO has no reader.
  CHECK_EQ(run.err,
           "error: cannot write JUnit report: open " + fifo.string() +
               " (a FIFO with no reader): No such device or address\n",
           "said at once");
  CHECK_EQ(run.invocations.size(), std::size_t{0}, "no kiv ran");
}

// A tmpfs on `directory` holding `file` with `content`, then made read-only:
// unmounted when the test ends.
class ReadOnlyTmpfs {
 public:
  // A copy would unmount the same directory a second time. Deleting the copies also rules out
  // moves, so the test builds the object inside its optional with emplace.
  ReadOnlyTmpfs(const ReadOnlyTmpfs&) = delete;
  ReadOnlyTmpfs& operator=(const ReadOnlyTmpfs&) = delete;
  /// Mounts it; `error` is set when that fails (nothing is left mounted).
  ReadOnlyTmpfs(fs::path directory, const fs::path& file, std::string_view content)
      : directory_(std::move(directory)) {
    if (::mount("tmpfs", directory_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      // errno is turned into text before another call can change it. Returning here leaves
      // mounted_ false, so the destructor does not unmount something this object never mounted.
      error = std::strerror(errno);
      return;
    }
    // Set before the remount, so that the destructor still unmounts the tmpfs when only the
    // remount to read-only fails.
    mounted_ = true;
    platform::write_file(file, content);
    // The file has to be written before this step, since nothing can be created afterwards. A
    // remount takes neither a source nor a file system type, hence the null pointers.
    if (::mount(nullptr, directory_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      error = std::strerror(errno);
  }
  ~ReadOnlyTmpfs() {
    // MNT_DETACH takes the mount out of the tree at once even if something still uses it, so the
    // scratch directory below can then be removed.
    if (mounted_)
      ::umount2(directory_.c_str(), MNT_DETACH);
  }
  // Empty when the directory is mounted and read-only; the caller must look at it before relying
  // on the mount.
  std::string error;

 private:
  fs::path directory_;
  bool mounted_ = false;
};

// The report already exists, so the refusal has to come from the directory and not from a missing
// file. An ordinary user and root reach that state in different ways and see different reasons.
UNIT_TEST(a_junit_path_in_a_read_only_directory_names_the_directory) {
  const auto reports = testkit::scratch_dir();
  const fs::path directory = reports / "read-only";
  const fs::path report = directory / "report.xml";
  fs::create_directory(directory);
  // Root writes into a directory whatever its mode: for root the directory
  // is a read-only file system.
  std::optional<ReadOnlyTmpfs> mount;
  std::string reason = "Permission denied";
  if (::geteuid() == 0) {
    // `mount` is declared after `reports` and so is destroyed first: the tmpfs is gone before the
    // scratch directory is removed.
    mount.emplace(directory, report, "<previous/>");
    if (!mount->error.empty())
      runner::skip(
          "root needs a read-only tmpfs for a directory it cannot write, and none can "
          "be mounted here: " +
          mount->error);
    reason = "Read-only file system";
  } else {
    platform::write_file(report, "<previous/>");
    // The write bit is taken from the directory alone; the mode of the report inside is not
    // changed.
    fs::permissions(directory, fs::perms::owner_write, fs::perm_options::remove);
  }
  const SuiteOutcome run =
      run_suite({.arguments = {"--junit", report.string()}, .plan = quiet_hook()});
  // The write bit returns before the first check, because a failing check ends the test and the
  // scratch directory's removal could not delete the report from a directory its user cannot
  // write.
  if (!mount)
    fs::permissions(directory, fs::perms::owner_write, fs::perm_options::add);
  CHECK_EQ(run.status.describe(), exited(2), "status; {}", describe(run));
  CHECK_EQ(run.err,
           fmt::format("error: cannot write JUnit report: open {}: its directory {} is not "
                       "writable: {}\n",
                       report.string(), directory.string(), reason),
           "the directory is named as the cause");
  CHECK_EQ(run.invocations.size(), std::size_t{0}, "no kiv ran");
  CHECK_EQ(platform::read_file(report), std::optional<std::string>("<previous/>"),
           "the previous report is left as it was");
}

// Neither run has a failed case to carry the reason, so the report must hold an entry for the run
// itself; otherwise a reader of the JUnit file alone would see nothing wrong.
UNIT_TEST(a_run_that_fails_without_a_failed_case_says_why_in_junit) {
  struct Row {
    std::string_view what;
    std::vector<std::string> arguments;
    std::vector<std::string> start_through;
    int status;
    std::string message;
  };
  // In the second row the shell takes the last word, "sh", as its own name and the suite's command
  // as "$@". The exec replaces the shell, so the status is the suite's own, and each write to
  // /dev/full fails with "No space left on device".
  const std::vector<Row> rows{
      {"no case matched",
       {"no-such-case"},
       {},
       4,
       "no case matched the selection (--no-tests=fail, the default)"},
      {"standard output is a full device",
       {"--exact", "sentinel_equal_no_emit"},
       {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"},
       1,
       "interrupted: writing to standard output failed (No space left on device)"},
  };
  for (const Row& row : rows) {
    const SuiteOutcome run = run_suite({.arguments = row.arguments,
                                        .plan = quiet_hook(),
                                        .junit = true,
                                        .start_through = row.start_through});
    CHECK_EQ(run.status.describe(), exited(row.status), "[{}] status; {}", row.what, describe(run));
    pugi::xml_document document;
    const auto parsed = document.load_string(run.junit.c_str());
    CHECK_MSG(parsed, "[{}] a whole JUnit document: {}", row.what, run.junit);
    const auto suite = document.child("testsuites").child("testsuite");
    CHECK_EQ(suite.attribute("errors").as_int(), 1, "[{}] errors: {}", row.what, run.junit);
    // The reason hangs on a testcase named "(run)". If it were absent, pugixml would yield empty
    // nodes and an empty message, so the comparison below would fail without a null check.
    const auto error = suite.find_child_by_attribute("testcase", "name", "(run)").child("error");
    CHECK_EQ(std::string(error.attribute("message").as_string()), row.message,
             "[{}] the run's error: {}", row.what, run.junit);
    CHECK_MSG(run.leftovers.empty(), "[{}] TMPDIR still holds {}", row.what,
              fmt::join(run.leftovers, ", "));
  }
}

// One SIGINT lets the suite finish its report, unlike the second one in the next test. The old
// report must therefore be replaced, and by a complete document.
UNIT_TEST(an_interrupted_run_puts_a_whole_report_of_what_ran_in_place) {
  const auto reports = testkit::scratch_dir();
  const fs::path report = reports / "report.xml";
  platform::write_file(report, "<previous/>");
  // One thread means one case is under way when the signal comes, which is why the report must
  // count exactly one. The 60 second sleep keeps kiv from ending by itself before the suite acts
  // on the signal.
  const SuiteOutcome run =
      run_suite({.arguments = {"--test-threads", "1", "--junit", report.string()},
                 .plan = quiet_hook().signal_parent(SIGINT).sleep(60)});
  // 130 is 128 plus 2, the number of SIGINT.
  CHECK_EQ(run.status.describe(), exited(130), "status; {}", describe(run));
  pugi::xml_document document;
  const auto suite = parsed_suite(document, report);
  CHECK_EQ(suite.attribute("tests").as_int(), 1, "the one case that ran");
  CHECK_EQ(suite.attribute("errors").as_int(), 1, "interrupted");
  CHECK_EQ(names_in(reports.path()), std::vector<std::string>({"report.xml"}),
           "no temporary left beside the report");
  check_nothing_left(run);
}

UNIT_TEST(a_run_stopped_at_once_leaves_the_previous_junit_report_and_no_temporary) {
  const auto reports = testkit::scratch_dir();
  const fs::path report = reports / "report.xml";
  platform::write_file(report, "<previous/>");
  // kiv holds off SIGTERM, so the first SIGINT cannot end the run; the
  // second comes once the suite's SIGTERM shows it took the first.
  const SuiteOutcome run = run_suite(
      {.arguments = {"--junit", report.string()}, .plan = quiet_hook().interrupt_twice()});
  CHECK_EQ(run.status.describe(), exited(130), "status; {}", describe(run));
  // Status 130 is also what a single SIGINT gives, so this line of stderr is what proves that the
  // second one arrived and took effect.
  CHECK_MSG(run.err.find("SIGINT again: stopped at once") != std::string::npos,
            "the second SIGINT stopped the run at once: {}", run.err);
  CHECK_EQ(platform::read_file(report), std::optional<std::string>("<previous/>"),
           "a run stopped at once writes no report");
  CHECK_EQ(names_in(reports.path()), std::vector<std::string>({"report.xml"}),
           "no temporary left beside the report");
  check_nothing_left(run);
}

UNIT_TEST(two_runs_on_one_junit_path_each_leave_a_whole_report) {
  const auto reports = testkit::scratch_dir();
  const fs::path report = reports / "report.xml";
  // One failing case with a long report, one short passing case: writes in
  // place over each other would leave the end of the longer document.
  const auto run_one = [&](std::string name, Plan plan) {
    // The name and the plan are copied because they are parameters of run_one, which returns while
    // the thread still runs. The path may be a reference, since it outlives both futures.
    return std::async(std::launch::async, [&report, name, plan] {
      return run_suite({.arguments = {"--exact", name, "--junit", report.string()}, .plan = plan});
    });
  };
  auto long_report = run_one("first_install_silent_writes_sentinel",
                             quiet_hook().print(Stream::out, "o", 100'000));
  // The half second makes it likely that the two runs overlap and that the short report lands
  // last, the order in which remains of the longer one would show.
  auto short_report = run_one("sentinel_equal_no_emit", quiet_hook().sleep(0.5));
  const SuiteOutcome first = long_report.get();
  const SuiteOutcome second = short_report.get();
  CHECK_EQ(first.status.describe(), exited(1), "the failing run; {}", describe(first));
  CHECK_EQ(second.status.describe(), exited(0), "the passing run; {}", describe(second));
  pugi::xml_document document;
  const auto suite = parsed_suite(document, report);
  // Which run finishes last is not fixed, so the check uses what both reports have in common: each
  // run selects one case.
  CHECK_EQ(suite.attribute("tests").as_int(), 1, "one run's single case");
  CHECK_EQ(names_in(reports.path()), std::vector<std::string>({"report.xml"}),
           "no temporary left beside the report");
  check_nothing_left(first);
  check_nothing_left(second);
}

// ---------------------------------------------------------------------------
// What the suite reads back from a home

UNIT_TEST(a_fifo_link_or_huge_file_where_the_suite_reads_fails_the_case_naming_it) {
  struct Row {
    std::string_view fault;
    std::string_view name;
    Plan plan;
    std::string message;
  };
  const std::string sentinel = sentinel_file();
  const std::string spool = spool_file(kPerch);
  const std::string sentinel_at = fmt::format("{}/last-seen-version.json", kHome);
  const std::string spool_at = fmt::format("{}/kivery/test-kiv/spool.db", kHome);
  // The sentinel rows with a FIFO or a link remove the file first, since neither can be created
  // over an existing name. The large file is 17 << 20 = 17,825,792 bytes, one MiB past the limit
  // of 16 MiB, and sparse, so it takes almost no disk space.
  const std::vector<Row> rows{
      {"FIFO as the sentinel", "sentinel_equal_no_emit",
       quiet_hook().remove(sentinel).make_fifo(sentinel),
       sentinel_at + " is a FIFO, not a regular file"},
      {"link to /dev/zero as the sentinel", "sentinel_equal_no_emit",
       quiet_hook().remove(sentinel).make_symlink("/dev/zero", sentinel),
       sentinel_at + " is a symbolic link (not followed), not a regular file"},
      {"sentinel of 17 MiB", "sentinel_equal_no_emit",
       quiet_hook().make_sparse_file(sentinel, 17 << 20),
       sentinel_at + " is larger than its limit of 16 MiB"},
      {"FIFO as the spool", "single_step_mismatch_emits_block", recording_hook().make_fifo(spool),
       spool_at + " is a FIFO, not a regular file"},
      {"link to /dev/zero as the spool", "single_step_mismatch_emits_block",
       recording_hook().make_symlink("/dev/zero", spool),
       spool_at + " is a symbolic link (not followed), not a regular file"},
  };
  // Differences are collected and reported together, so that one wrong row does not hide the
  // result of the rows after it.
  std::vector<std::string> problems;
  for (const Row& row : rows) {
    const SuiteOutcome run = run_case(row.name, row.plan);
    if (const auto why = mismatch(run, row.name, fails(row.message)))
      problems.push_back(fmt::format("[{}] {}", row.fault, *why));
    if (run.status.describe() != exited(1))
      problems.push_back(fmt::format("[{}] {}", row.fault, describe(run)));
    check_nothing_left(run);
  }
  CHECK_MSG(problems.empty(), "{} of {} rows differ:\n{}", problems.size(), rows.size(),
            fmt::join(problems, "\n\n"));
}

// An unreadable reference does not fail the case: it passes with the same note as for a missing
// file, and stderr says what is really there.
UNIT_TEST(a_reference_file_that_cannot_be_read_is_named_and_noted_missing_never_waited_on) {
  struct Row {
    std::string_view what;
    OddReference odd;
    std::optional<std::string> bytes;
    std::string problem;
  };
  const std::string path(testkit::kBlockReferencePath);
  // The link to /dev/null is reported as a device, so a link at the reference path is followed,
  // unlike one at the sentinel or the spool. The last row holds (1 << 20) + 1 = 1,048,577 bytes, a
  // single byte past the limit.
  const std::vector<Row> rows{
      {"a FIFO nobody writes", OddReference::fifo, std::nullopt,
       path + " is a FIFO, not a regular file"},
      {"a link to /dev/null", OddReference::link_to_dev_null, std::nullopt,
       path + " is a device, not a regular file"},
      {"a directory", OddReference::directory, std::nullopt,
       path + " is a directory, not a regular file"},
      {"a file past the limit", OddReference::none, std::string((1 << 20) + 1, 'x'),
       path + " is larger than its limit of 1 MiB"},
  };
  const std::string name = "block_reason_matches_reference_invariants";
  const std::string missing = fmt::format("NOTE: reference file at {} missing. Regenerate via `",
                                          testkit::kBlockReferencePath);
  std::vector<std::string> problems;
  for (const Row& row : rows) {
    const SuiteOutcome run =
        run_suite({.arguments = {"--exact", name},
                   .plan = emitting_hook("reference-perch", version_block("1.10.9", "1.10.10", 1)),
                   .reference = row.bytes,
                   .odd_reference = row.odd});
    // The working directory is "work" beside the run's TMPDIR in the same scratch directory, so it
    // is derived from temp_dir. The note must name it because the reference path is relative.
    const std::string note = fmt::format(
        "note: {} reads {} relative to the working directory, {}, where it cannot be read: {}\n",
        name, path, (run.temp_dir.parent_path() / "work").string(), row.problem);
    // The row ends here when the run failed, because the lookup of the verdict below throws if the
    // case left none.
    if (run.status.describe() != exited(0)) {
      problems.push_back(fmt::format("[{}] {}", row.what, describe(run)));
      continue;
    }
    // Compared for equality, so a second note or a stray warning on stderr fails the row as well.
    if (run.err != kiv_under_test_lines(run) + note)
      problems.push_back(fmt::format("[{}] stderr: {}", row.what, run.err));
    else if (!run.report.verdicts.at(name).notes.starts_with(missing))
      problems.push_back(
          fmt::format("[{}] the case's note: {}", row.what, run.report.verdicts.at(name).notes));
    check_nothing_left(run);
  }
  CHECK_MSG(problems.empty(), "{} of {} rows differ:\n{}", problems.size(), rows.size(),
            fmt::join(problems, "\n\n"));
}

// ---------------------------------------------------------------------------
// Removing a home

// A scratch directory (and what a mount left in it) that outlives
// run_suite's own removal: unmounted and removed when the test ends.
class MountLeftover {
 public:
  // Takes the mount point itself, not the home: the destructor unmounts that path and derives the
  // scratch directory from it.
  explicit MountLeftover(fs::path mount_point) : mount_point_(std::move(mount_point)) {}
  MountLeftover(const MountLeftover&) = delete;
  MountLeftover& operator=(const MountLeftover&) = delete;
  ~MountLeftover() {
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    // The overloads that take an error code are used because an exception leaving a destructor
    // would end the whole test program.
    std::error_code ignored;
    // Only after the mount is gone: then nothing below lies outside.
    if (!fs::exists(mount_point_ / "keep.txt", ignored))
      fs::remove_all(scratch_of(mount_point_), ignored);
  }

 private:
  // scratch/tmp/version_changelog-XXXXXX/mnt: the scratch is three levels up.
  static fs::path scratch_of(const fs::path& mount_point) {
    // The number of steps follows the layout run_suite makes. One step too many would name the
    // directory that holds the scratch directory, and the destructor would remove that with
    // everything in it.
    return mount_point.parent_path().parent_path().parent_path();
  }
  fs::path mount_point_;
};

// Why a bind mount cannot be made here, or none.
std::optional<std::string> bind_mount_unavailable() {
  if (::geteuid() != 0)
    return "a bind mount needs root";
  if (platform::kSameFileSystemMounts == platform::SameFileSystemMounts::not_told_apart)
    return "this build tells mounts apart by device number only (the POSIX fallback), which a "
           "bind mount of the same file system shares";
  // The directory is bound onto its own child, so one scratch directory is enough. The mount is
  // detached again before the probe is destroyed, so that its removal does not meet a mount.
  const auto probe = testkit::scratch_dir();
  fs::create_directory(probe / "target");
  if (::mount(probe.path().c_str(), (probe / "target").c_str(), nullptr, MS_BIND, nullptr) != 0)
    return fmt::format("cannot bind-mount here: {}", std::strerror(errno));
  ::umount2((probe / "target").c_str(), MNT_DETACH);
  return std::nullopt;
}

UNIT_TEST(a_mount_left_in_a_test_home_is_left_named_and_nothing_outside_removed) {
  if (const auto why = bind_mount_unavailable())
    runner::skip(*why);
  const auto outside = testkit::scratch_dir();
  // MountLeftover looks for a file of this name to tell whether the mount is still there, so the
  // name must stay the same in both places.
  platform::write_file(outside / "keep.txt", "kept");
  const SuiteOutcome run =
      run_case("sentinel_equal_no_emit",
               quiet_hook().bind_mount(outside.path().string(), fmt::format("{}/mnt", kHome)));
  const std::string home = runner::require(latest_home(run), "the double ran");
  // Made before the first check that can fail, so that the mount and the scratch directory are
  // cleaned up however the test ends.
  const MountLeftover leftover(fs::path(home) / "mnt");
  CHECK_EQ(platform::read_file(outside / "keep.txt"), std::optional<std::string>("kept"),
           "the mounted directory's file survives");
  // A home left behind fails the case that left it, naming the mount.
  CHECK_EQ(run.status.describe(), exited(1), "the run fails; {}", describe(run));
  const CaseVerdict& verdict = run.report.verdicts.at("sentinel_equal_no_emit");
  CHECK_EQ(verdict.event, "failed", "the case fails; {}", describe(run));
  CHECK_EQ(verdict.report,
           fmt::format("test home {0} is left behind: {0}/mnt is a mount point (another file "
                       "system), left as it is",
                       home),
           "the report names the mount");
  CHECK_MSG(run.err.starts_with(kiv_under_test_lines(run)) &&
                run.err.find("warning:") == std::string::npos,
            "stderr: {}", run.err);
  CHECK_EQ(run.leftovers, std::vector<std::string>({fs::path(home).filename().string()}),
           "only the home that holds the mount is left");
  // The removal must go on around the mount: stopping at it would leave the fixtures in the home
  // as well.
  CHECK_EQ(names_in(home), std::vector<std::string>({"mnt"}), "all else in the home is gone");
  check_no_process_left(run);
}

// ---------------------------------------------------------------------------
// A TMPDIR too long for the homes

UNIT_TEST(a_tmpdir_too_long_for_the_homes_is_said_once_and_nothing_runs) {
  const SuiteOutcome run =
      run_suite({.plan = quiet_hook(), .temp_dir = TmpdirSetting::too_long, .junit = true});
  CHECK_EQ(run.status.describe(), exited(2), "status; {}", describe(run));
  const std::string directory = run.temp_dir.string();
  // The longest database path adds 90 bytes to the directory, so the most TMPDIR may have is 504 -
  // 90 = 414. A directory of 415 bytes would already reach 505.
  CHECK_EQ(run.err,
           fmt::format("error: the temporary directory {} is {} bytes long: database paths in "
                       "the test homes there would reach {} bytes, past the 504 bytes SQLite "
                       "accepts, and kiv could not keep its spool; set TMPDIR to a directory of "
                       "at most 414 bytes (for example TMPDIR=/tmp)\n",
                       directory, directory.size(), directory.size() + 90),
           "said once, with the remedy");
  CHECK_EQ(run.out, "", "no report");
  CHECK_EQ(run.invocations.size(), std::size_t{0}, "kiv never ran");
  CHECK_MSG(run.leftovers.empty(), "TMPDIR holds {}", fmt::join(run.leftovers, ", "));
}

// ---------------------------------------------------------------------------
// --diagnose on a crowded home

UNIT_TEST(diagnose_on_a_home_of_100000_files_lists_300_and_stays_small) {
  constexpr std::size_t kFiles = 100'000;
  const SuiteOutcome run =
      run_suite({.arguments = {"--exact", "first_install_silent_writes_sentinel", "--diagnose"},
                 .plan = quiet_hook().make_files(fmt::format("{}/crowd", kHome), kFiles)});
  CHECK_EQ(run.status.describe(), exited(1), "the case fails; {}", describe(run));
  const std::string& report = run.report.verdicts.at("first_install_silent_writes_sentinel").report;
  std::size_t longest_line = 0;
  // The last line may lack its newline; find then returns npos, which min turns into the size of
  // the text. For "ab\ncdef" the lengths are 2 and 4, and start then passes the end and stops the
  // loop.
  for (std::size_t start = 0; start < run.out.size();) {
    const std::size_t end = std::min(run.out.find('\n', start), run.out.size());
    longest_line = std::max(longest_line, end - start);
    start = end + 1;
  }
  // Listing the whole crowd would take over 1.1 million bytes, since each entry needs at least the
  // 11 of "crowd/file-", so this limit of 262,144 fails if the listing is not cut.
  CHECK_MSG(longest_line <= 256 * 1024, "a JSON line of {} bytes", longest_line);
  std::size_t listed = 0;
  // The newline in front makes the search match the start of a listed line and not the same text
  // inside another one.
  for (std::size_t at = report.find("\n    crowd/file-"); at != std::string::npos;
       at = report.find("\n    crowd/file-", at + 1)) {
    ++listed;
  }
  // Strictly below 300, because the crowd's own directory takes one of the 300 entries too.
  CHECK_MSG(listed > 0 && listed < 300, "{} of the crowd listed", listed);
  // The home holds the crowd, its directory and the fixtures: all beyond
  // the first 300 entries are counted.
  const std::size_t more_at = report.find("\n    \u2026 ");
  CHECK_MSG(more_at != std::string::npos, "the rest is counted: {}", report.substr(0, 3000));
  // The count starts 9 bytes on: the newline, four spaces, three bytes for the ellipsis in UTF-8
  // and one space. stoul stops at the space after the digits.
  const std::size_t more = std::stoul(report.substr(more_at + 9));
  // With 5 entries besides the files, 100,005 - 300 = 99,705 remain. The range allows for other
  // numbers of fixtures without fixing one here.
  CHECK_MSG(more > kFiles - 300 && more < kFiles, "{} more entries", more);
  CHECK_MSG(report.find(fmt::format("\u2026 {} more\n  sentinel:", more)) != std::string::npos,
            "the sentinel follows the count: {}", report.substr(more_at, 200));
  // The failed case's home is kept for the user; run_suite's scratch goes.
  check_no_process_left(run);
}

}  // namespace
