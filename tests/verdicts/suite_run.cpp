#include "verdicts/suite_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/process_start.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "testkit/environment_lock.h"
#include "testkit/removal_words.h"
#include "testkit/scoped_variable.h"
#include "testkit/scratch_dir.h"
#include "testkit/shared_texts.h"
#include "verdicts/double_steps.h"

namespace verdicts {

namespace {

// Program paths come from the build.
constexpr const char* kSuiteProgram = VERDICTS_SUITE_BIN;
constexpr const char* kDoubleProgram = VERDICTS_DOUBLE_BIN;
constexpr const char* kRealKiv = VERDICTS_KIV_BIN;

// The suite is stopped after this long: no verdict test may hang.
constexpr platform::ChildLimits kSuiteLimits{.time_limit = std::chrono::seconds(120),
                                             .kill_grace = std::chrono::seconds(10),
                                             .output_grace = std::chrono::milliseconds(300)};

constexpr std::string_view kReferencePath = testkit::kBlockReferencePath;

// A Windows build's suite and kiv double, judged in place of this build's.
struct WindowsSuite {
  std::filesystem::path bin;         // its program directory, as this host names it
  std::vector<std::string> wrapper;  // the command that starts a Windows program here
};

// The Windows suite that VERDICTS_WINDOWS_BIN and VERDICTS_WINDOWS_WRAPPER
// name, or none when neither is set; read once.
const std::optional<WindowsSuite>& windows_suite() {
  static const std::optional<WindowsSuite> suite = []() -> std::optional<WindowsSuite> {
    const std::string bin = platform::get_env("VERDICTS_WINDOWS_BIN").value_or("");
    const std::string wrapper = platform::get_env("VERDICTS_WINDOWS_WRAPPER").value_or("");
    if (bin.empty() && wrapper.empty())
      return std::nullopt;
    if (bin.empty() || wrapper.empty())
      throw std::runtime_error(
          "VERDICTS_WINDOWS_BIN and VERDICTS_WINDOWS_WRAPPER name the Windows suite together; "
          "only one is set");
    WindowsSuite found{std::filesystem::absolute(bin).lexically_normal(), {}};
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) found.wrapper.push_back(word);
    return found;
  }();
  return suite;
}

// `path` (absolute on this host) as a Windows program under Wine names it:
// Wine's drive Z: is this host's root.
std::string windows_path(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).lexically_normal().string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// `path` as the judged suite names it.
std::string suite_path(const std::filesystem::path& path) {
  return windows_suite() ? windows_path(path) : path.string();
}

// The command that starts the judged suite with `arguments`, for a run
// that needs no temporary directory of its own (--list): this build's
// suite, or the Windows suite through its wrapper (found by env on PATH).
std::vector<std::string> suite_command(const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  if (const auto& windows = windows_suite()) {
    command.push_back("/usr/bin/env");
    command.insert(command.end(), windows->wrapper.begin(), windows->wrapper.end());
    command.push_back(windows_path(windows->bin / "version_changelog.exe"));
  } else {
    command.push_back(kSuiteProgram);
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// The environment of a run of suite_command: none for this build's suite;
// the Windows suite's wrapper (Wine) needs this process's own, which finds
// the Wine session the tests share.
std::vector<std::string> listing_environment() {
  return windows_suite() ? platform::current_environment() : std::vector<std::string>{};
}

// Runs suite_command(arguments) to its end.
platform::ChildResult run_suite_command(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = suite_command(arguments);
  std::string program = command.front();
  command.erase(command.begin());
  return platform::run_child({.program = std::move(program),
                              .arguments = std::move(command),
                              .environment = listing_environment(),
                              .input = std::nullopt});
}

// `word` for cmd's command line, which splits at white space and reads
// &, |, <, >, ^, %, quotes and parentheses itself: such a word is refused
// rather than quoted, since none of the words passed needs one.
const std::string& cmd_word(const std::string& word) {
  if (word.empty() || word.find_first_of(" \t\n&|<>^%\"()") != std::string::npos)
    throw std::runtime_error("cannot pass \"" + word + "\" through cmd to the Windows suite");
  return word;
}

// The words that start the Windows suite in `work` with its test homes in
// `temp_dir`. Wine keeps its session in the directory TMPDIR names, so the
// wrapper keeps this process's TMPDIR; cmd then unsets it and sets TMP and
// TEMP for the suite, which takes its temporary directory the Windows way.
std::vector<std::string> windows_start(const WindowsSuite& windows,
                                       const std::filesystem::path& work,
                                       const std::filesystem::path& temp_dir) {
  std::vector<std::string> command{"/usr/bin/env", "-C", work.string()};
  command.insert(command.end(), windows.wrapper.begin(), windows.wrapper.end());
  const std::string temp = cmd_word(windows_path(temp_dir));
  command.insert(command.end(), {"cmd", "/c", "set", "TMPDIR=&&", "set", "TMP=" + temp + "&&",
                                 "set", "TEMP=" + temp + "&&",
                                 cmd_word(windows_path(windows.bin / "version_changelog.exe"))});
  return command;
}

// Variables of the surrounding environment that could change what the suite
// or a kiv does, or that the request sets itself; each run starts without
// them and sets its own.
bool inherited_influence(std::string_view entry, const SuiteRequest& request) {
  const std::string_view name = entry.substr(0, entry.find('='));
  const auto set_by_request = [&](const auto& variable) { return variable.first == name; };
  return name == "TMPDIR" || name.starts_with("KIV_") || name.starts_with("QRX_") ||
         name.starts_with("ZEDODE_") || name.starts_with("VERSION_CHANGELOG_") ||
         std::any_of(request.environment.begin(), request.environment.end(), set_by_request);
}

// `bytes` as an executable file in `scratch`.
std::filesystem::path executable_script(const std::filesystem::path& scratch,
                                        std::string_view bytes) {
  platform::write_file(scratch / "kiv-script", bytes);
  std::filesystem::permissions(scratch / "kiv-script", std::filesystem::perms::owner_all);
  return scratch / "kiv-script";
}

std::filesystem::path kiv_path(KivBinary kiv, std::string_view script,
                               const std::filesystem::path& scratch) {
  if (const auto& windows = windows_suite()) {
    if (kiv != KivBinary::double_program)
      throw std::runtime_error("the Windows suite is judged against its kiv double only");
    return windows_path(windows->bin / "kiv_double.exe");
  }
  switch (kiv) {
    case KivBinary::double_program:
      return kDoubleProgram;
    case KivBinary::real_kiv:
      return kRealKiv;
    case KivBinary::link_to_real_kiv:
      std::filesystem::create_symlink(kRealKiv, scratch / "kiv-link");
      return scratch / "kiv-link";
    case KivBinary::link_to_double:
      std::filesystem::create_symlink(kDoubleProgram, scratch / "double-link");
      return scratch / "double-link";
    case KivBinary::missing_file:
      return scratch / "no-kiv-here";
    case KivBinary::directory:
      std::filesystem::create_directory(scratch / "kiv-dir");
      return scratch / "kiv-dir";
    case KivBinary::empty:
      return "";
    case KivBinary::not_executable:
      platform::write_file(scratch / "kiv-script", "#!/bin/sh\nexit 0\n");
      std::filesystem::permissions(scratch / "kiv-script", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
      return scratch / "kiv-script";
    case KivBinary::no_interpreter_line:
      return executable_script(scratch, "exit 0\n");
    case KivBinary::crlf_script:
      return executable_script(scratch, "#!/bin/sh\r\nexit 0\r\n");
    case KivBinary::missing_interpreter:
      return executable_script(scratch, "#!/nonexistent/sh\nexit 0\n");
    case KivBinary::foreign_machine: {
      std::string image = platform::read_file(kDoubleProgram).value_or("");
      image.replace(18, 2, "\xef\xbe");  // e_machine, little-endian
      return executable_script(scratch, image);
    }
    case KivBinary::script:
      return executable_script(scratch, script);
    case KivBinary::odd_name_link:
      std::filesystem::create_symlink(kDoubleProgram, scratch / "e\x1b[31m\nkiv");
      return scratch / "e\x1b[31m\nkiv";
  }
  return kDoubleProgram;
}

std::vector<std::string> suite_environment(const SuiteRequest& request,
                                           const std::filesystem::path& kiv_bin,
                                           const std::filesystem::path& temp_dir,
                                           const std::filesystem::path& scratch) {
  std::vector<std::string> environment;
  for (auto& entry : platform::current_environment()) {
    if (!inherited_influence(entry, request))
      environment.push_back(std::move(entry));
  }
  environment.push_back("KIV_BIN=" + kiv_bin.string());
  if (!windows_suite())
    environment.push_back("TMPDIR=" +
                          (request.temp_dir == TmpdirSetting::empty ? "" : temp_dir.string()));
  else if (const auto tmpdir = platform::get_env("TMPDIR"))
    environment.push_back("TMPDIR=" + *tmpdir);  // Wine's; windows_start gives the suite its own
  environment.push_back("KIV_DOUBLE_PLAN=" + suite_path(scratch / "plan.json"));
  environment.push_back("KIV_DOUBLE_LOG=" + suite_path(scratch / "double.log"));
  environment.push_back("KIV_DOUBLE_PIDS=" + suite_path(scratch / "pids.log"));
  environment.push_back("KIV_DOUBLE_MARKS=" + suite_path(scratch / "marks.log"));
  environment.push_back("KIV_DOUBLE_RELAY=" + suite_path(scratch / "relay"));
  for (const auto& [name, value] : request.environment) environment.push_back(name + "=" + value);
  return environment;
}

std::vector<nlohmann::json> read_log(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  const auto text = platform::read_file(path);
  if (!text)
    return lines;
  std::istringstream stream(*text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream stream(platform::read_file(path).value_or(""));
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A confined suite runs as a user of its own: a uid that no account has,
// made from this process's id, so that a process limit counts the suite's
// tasks alone. (The tasks of a shared user such as nobody come and go with
// other tests running at the same time, so a limit computed from them
// beforehand would be off by the time the suite starts.)
constexpr uid_t kConfinedIdBase = 1'500'000'000;

uid_t confined_user() {
  return kConfinedIdBase + static_cast<uid_t>(::getpid());
}

// Gives `path` to the confined user and its group, not following links.
void give_to_confined_user(const std::filesystem::path& path) {
  if (::lchown(path.c_str(), confined_user(), confined_user()) != 0)
    throw platform::system_error("lchown " + path.string());
}

// The confined user's words for switching to it, as setpriv takes them.
std::vector<std::string> as_confined_user() {
  const std::string id = std::to_string(confined_user());
  return {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// A new scratch directory in `base` (as TMPDIR, read under the lock that
// guards the environment).
platform::TempDir scratch_in(const std::filesystem::path& base) {
  const auto lock = testkit::environment_lock.acquire();
  const testkit::ScopedVariable temp_dir("TMPDIR", base.string());
  return testkit::temp_dir("verdicts-");
}

// Why the confined user cannot work in `dir`, a directory of its own, and
// start the programs a confined run starts (every directory above them
// must let it through), in the words of the tool that found out; none when
// it can.
std::optional<std::string> confined_user_blocked_in(const std::filesystem::path& dir) {
  std::vector<std::string> arguments = as_confined_user();
  arguments.insert(arguments.end(),
                   {"/usr/bin/env", "-C", dir.string(), "/bin/sh", "-c",
                    "for p do [ -x \"$p\" ] || { echo \"cannot run $p\" >&2; exit 1; }; done", "sh",
                    kSuiteProgram, kDoubleProgram, kRealKiv});
  const auto probe = platform::run_child({.program = "/usr/bin/setpriv",
                                          .arguments = arguments,
                                          .environment = {},
                                          .input = std::nullopt});
  if (probe.status.success())
    return std::nullopt;
  std::string said = probe.err;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  return said.empty() ? "setpriv ended with " + probe.status.describe() : said;
}

// Where a confined run's scratch directory is made: its working directory
// and TMPDIR are inside, so the confined user must reach it. The run's
// TMPDIR serves unless it is private to its owner (as `mktemp -d` makes
// one); then the build directory the programs are in, which that user must
// reach anyway to start them. Asked once.
struct ConfinedBase {
  std::optional<std::filesystem::path> directory;  ///< none: nowhere serves
  std::string why_not;                             ///< why each place failed, when none serves
};

const ConfinedBase& confined_base() {
  static const ConfinedBase base = [] {
    const std::filesystem::path candidates[] = {
        [] {
          const auto lock = testkit::environment_lock.acquire();
          return platform::temporary_directory();
        }(),
        std::filesystem::path(kSuiteProgram).parent_path().parent_path()};
    ConfinedBase found;
    for (const auto& candidate : candidates) {
      const auto scratch = scratch_in(candidate);
      give_to_confined_user(scratch.path());
      const auto blocked = confined_user_blocked_in(scratch.path());
      if (!blocked) {
        found.directory = candidate;
        return found;
      }
      found.why_not += fmt::format("{}in {}: {}", found.why_not.empty() ? "" : "; ",
                                   candidate.string(), *blocked);
    }
    return found;
  }();
  return base;
}

// Whether a run confined as `confinement` runs as the confined user: a
// process limit needs a user of its own, and root runs as one when asked to
// run unprivileged.
bool switches_user(const Confinement& confinement) {
  return confinement.processes || (confinement.own_user && ::geteuid() == 0);
}

// The scratch directory of a run confined as `confinement`.
platform::TempDir scratch_for(const Confinement& confinement) {
  if (!switches_user(confinement))
    return testkit::scratch_dir("verdicts-");
  return confined_scratch_dir();
}

// How many tasks (processes and threads) `uid` runs already: they would
// count against its process limit as well. None is expected; a process left
// by an earlier run with a recycled id is allowed for.
int tasks_of(uid_t uid) {
  int tasks = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto status = platform::read_file(entry.path() / "status");
    if (!status)
      continue;
    unsigned owner = 0;
    int threads = 0;
    const std::size_t uid_at = status->find("\nUid:\t");
    const std::size_t threads_at = status->find("\nThreads:\t");
    if (uid_at == std::string::npos || threads_at == std::string::npos ||
        std::sscanf(status->c_str() + uid_at, "\nUid:\t%u", &owner) != 1 ||
        std::sscanf(status->c_str() + threads_at, "\nThreads:\t%d", &threads) != 1)
      continue;
    if (owner == uid)
      tasks += threads;
  }
  return tasks;
}

// The programs that confine the suite as `confinement` says. Running as the
// confined user needs the scratch directory to be theirs.
std::vector<std::string> confinement_prefix(const Confinement& confinement,
                                            const std::filesystem::path& scratch) {
  std::vector<std::string> prefix;
  if (confinement.open_files || confinement.processes) {
    prefix.push_back("/usr/bin/prlimit");
    if (confinement.open_files)
      prefix.push_back(fmt::format("--nofile={}", *confinement.open_files));
    if (confinement.processes)
      prefix.push_back(
          fmt::format("--nproc={}", *confinement.processes + tasks_of(confined_user())));
    prefix.push_back("--");
  }
  if (switches_user(confinement)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch)) {
      give_to_confined_user(entry.path());
    }
    give_to_confined_user(scratch);
    prefix.push_back("/usr/bin/setpriv");
    const auto switch_user = as_confined_user();
    prefix.insert(prefix.end(), switch_user.begin(), switch_user.end());
  }
  return prefix;
}

// Sends signals to the suite for the double from outside the suite's
// process tree, as a user's kill would: the double writes "PID SIGNAL ACK"
// lines into a FIFO, and the relay, a thread of this process, sends each
// signal and then opens and closes the FIFO ACK, which the double waits on.
// Each signal comes from a process of its own that lives until the relay
// ends, so that the suite always finds it alive outside kiv's run.
class SignalRelay {
 public:
  /// Makes the FIFO `path` and starts serving it. Throws std::system_error
  /// naming "mkfifo", "open", "pipe2" or a thread error.
  explicit SignalRelay(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0)
      throw platform::system_error("mkfifo " + path.string());
    requests_ = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Held open, so that the FIFO never reads as ended between writers.
    keep_open_ = platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!requests_ || !keep_open_)
      throw platform::system_error("open " + path.string());
    int quit[2];
    if (::pipe2(quit, O_CLOEXEC) != 0)
      throw platform::system_error("pipe2");
    quit_read_ = platform::UniqueFd(quit[0]);
    quit_write_ = platform::UniqueFd(quit[1]);
    int senders_live[2];
    if (::pipe2(senders_live, O_CLOEXEC) != 0)
      throw platform::system_error("pipe2");
    senders_live_read_ = platform::UniqueFd(senders_live[0]);
    senders_live_write_ = platform::UniqueFd(senders_live[1]);
    thread_ = std::thread([this] { serve(); });
  }
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;
  ~SignalRelay() {
    quit_write_.reset();
    thread_.join();
    senders_live_write_.reset();  // the senders' cue to end
    for (const pid_t sender : senders_) {
      int status = 0;
      while (::waitpid(sender, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  void serve() {
    std::string pending;
    for (;;) {
      pollfd fds[2] = {{requests_.get(), POLLIN, 0}, {quit_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return;
      if (fds[1].revents != 0)
        return;
      char buffer[512];
      const ssize_t n = ::read(requests_.get(), buffer, sizeof buffer);
      if (n > 0)
        pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n')) {
        carry_out(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }

  // Each signal comes from a process of its own, as from separate kill
  // commands: the suite counts the same signal from one process within a
  // second once. The sender stays until the relay ends: one that is gone
  // before the suite looks at it might be taken for one of kiv's run.
  void send_from_new_process(pid_t target, int signal_number) {
    const pid_t sender = ::fork();
    if (sender == 0) {
      // Only calls that are safe in the child of a threaded process. It
      // keeps no descriptor but the one it waits on: another end of a pipe
      // it held (of the relay's, of a run's) would keep that pipe open.
      if (::dup2(senders_live_read_.get(), STDIN_FILENO) < 0 ||
          ::close_range(STDERR_FILENO + 1, ~0U, 0) != 0)
        ::_exit(1);
      (void)::kill(target, signal_number);
      char byte = 0;
      while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    if (sender > 0)
      senders_.push_back(sender);
  }

  void carry_out(const std::string& request) {
    std::istringstream words(request);
    pid_t target = 0;
    int signal_number = 0;
    std::string ack;
    if (!(words >> target >> signal_number >> ack) || target <= 0)
      return;
    send_from_new_process(target, signal_number);
    // A double that is gone has nobody waiting: nothing to answer.
    const platform::UniqueFd answer(::open(ack.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (answer)
      (void)!::write(answer.get(), "k", 1);
  }

  platform::UniqueFd requests_;
  platform::UniqueFd keep_open_;
  platform::UniqueFd quit_read_;
  platform::UniqueFd quit_write_;
  platform::UniqueFd senders_live_read_;  // ends for the senders once the write end closes
  platform::UniqueFd senders_live_write_;
  std::vector<pid_t> senders_;  // touched by the relay's thread until it is joined
  std::thread thread_;
};

// Lays out the scratch directory and returns the child to start.
platform::ChildSpec prepare(const SuiteRequest& request, const std::filesystem::path& scratch,
                            SuiteOutcome& outcome) {
  const auto work = scratch / "work";
  std::filesystem::create_directory(work);
  outcome.temp_dir = scratch / (request.temp_dir == TmpdirSetting::missing ? "no-such-tmp" : "tmp");
  if (request.temp_dir == TmpdirSetting::too_long)
    outcome.temp_dir = outcome.temp_dir / std::string(200, 'l') / std::string(200, 'l');
  if (request.temp_dir == TmpdirSetting::file)
    platform::write_file(outcome.temp_dir, "not a directory");
  else if (request.temp_dir != TmpdirSetting::missing)
    std::filesystem::create_directories(outcome.temp_dir);
  const auto reference = work / kReferencePath;
  if (request.reference || request.odd_reference != OddReference::none)
    std::filesystem::create_directories(reference.parent_path());
  switch (request.odd_reference) {
    case OddReference::none:
      if (request.reference)
        platform::write_file(reference, *request.reference);
      break;
    case OddReference::fifo:
      if (::mkfifo(reference.c_str(), 0600) != 0)
        throw platform::system_error("mkfifo " + reference.string());
      break;
    case OddReference::link_to_dev_null:
      std::filesystem::create_symlink("/dev/null", reference);
      break;
    case OddReference::directory:
      std::filesystem::create_directory(reference);
      break;
  }
  platform::write_file(scratch / "plan.json", request.plan.json().dump());
  outcome.kiv_bin = kiv_path(request.kiv, request.script, scratch);

  std::vector<std::string> command;
  if (const auto& windows = windows_suite()) {
    if (request.temp_dir != TmpdirSetting::fresh || request.confinement.open_files ||
        request.confinement.processes || !request.start_through.empty())
      throw std::runtime_error(
          "the Windows suite runs with a fresh temporary directory, unconfined, started "
          "directly");
    command = windows_start(*windows, work, outcome.temp_dir);
  } else {
    // prlimit and setpriv confine the suite; env -C gives it its own working
    // directory. Each execs the next, so the suite is the child itself and
    // signals and limits reach it directly.
    command = confinement_prefix(request.confinement, scratch);
    command.insert(command.end(), request.start_through.begin(), request.start_through.end());
    command.insert(command.end(), {"/usr/bin/env", "-C", work.string(), kSuiteProgram});
  }
  for (const std::string& argument : request.arguments)
    command.push_back(windows_suite() ? cmd_word(argument) : argument);
  if (request.junit)
    command.insert(command.end(), {"--junit", suite_path(scratch / "report.xml")});
  if (request.format == ReportFormat::json)
    command.insert(command.end(), {"--format", "json"});
  else if (request.format == ReportFormat::terse)
    command.insert(command.end(), {"--format", "terse"});
  std::string program = command.front();
  command.erase(command.begin());
  return {.program = std::move(program),
          .arguments = std::move(command),
          .environment = suite_environment(request, outcome.kiv_bin, outcome.temp_dir, scratch),
          .input = std::nullopt,
          .limits = kSuiteLimits};
}

}  // namespace

const std::vector<std::string>& case_names() {
  // Asked once: the suite's registry does not change during a run.
  static const std::vector<std::string> names = [] {
    const auto listing = run_suite_command({"--list"});
    if (!listing.status.success())
      throw std::runtime_error("version_changelog --list ended with " + listing.status.describe());
    std::vector<std::string> found;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with(": test"))
        found.push_back(line.substr(0, line.size() - 6));
    }
    // Tests count on these names: an empty registry would make them vacuous.
    if (found.empty())
      throw std::runtime_error("version_changelog --list names no case: " + listing.out);
    return found;
  }();
  return names;
}

std::set<std::string> cases_with(const ParsedReport& report, std::string_view event) {
  std::set<std::string> names;
  for (const auto& [name, verdict] : report.verdicts) {
    if (verdict.event == event)
      names.insert(name);
  }
  return names;
}

namespace {

// A finished case's event as a verdict: the place from its members, and the
// report's text before the line that names it.
CaseVerdict verdict_of(const nlohmann::json& event) {
  CaseVerdict verdict{.event = event.value("event", ""),
                      .report = event.value("stdout", ""),
                      .notes = event.value("notes", "")};
  verdict.failure = verdict.report;
  const auto file = event.find("file");
  const auto line = event.find("line");
  if (file == event.end() || line == event.end() || !file->is_string() ||
      !line->is_number_unsigned())
    return verdict;
  verdict.place.emplace(file->get<std::string>(), line->get<unsigned>());
  const std::string at = fmt::format("\n  at {}:{}", verdict.place->first, verdict.place->second);
  if (verdict.report.ends_with(at))
    verdict.failure.resize(verdict.report.size() - at.size());
  return verdict;
}

}  // namespace

ParsedReport parse_json_report(std::string_view output) {
  ParsedReport parsed;
  std::istringstream stream{std::string(output)};
  for (std::string line; std::getline(stream, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) {
      parsed.unreadable_lines.push_back(line);
      continue;
    }
    if (event.value("type", "") == "suite" && event.value("event", "") != "started")
      parsed.closing = event;
    if (event.value("type", "") != "test")
      continue;
    const std::string kind = event.value("event", "");
    if (kind != "ok" && kind != "failed" && kind != "ignored" && kind != "interrupted" &&
        kind != "not_run")
      continue;
    const std::string name = event.value("name", "");
    parsed.verdicts[name] = verdict_of(event);
    parsed.finish_order.push_back(name);
  }
  return parsed;
}

namespace {

// The note the suite says before the cases of `request`, run in `work`
// without a reference file: when its selection holds the reference case
// (asked of the suite with --list).
std::string reference_note_for(const SuiteRequest& request, const std::filesystem::path& work) {
  constexpr std::string_view kReferenceCase = "block_reason_matches_reference_invariants";
  if (request.reference || request.odd_reference != OddReference::none)
    return "";
  // The listing depends on the arguments alone: each selection is asked once.
  static std::mutex asked_mutex;
  static std::map<std::vector<std::string>, bool> asked;
  std::vector<std::string> arguments = request.arguments;
  arguments.push_back("--list");
  std::unique_lock lock(asked_mutex);
  auto selects = asked.find(arguments);
  if (selects == asked.end()) {
    lock.unlock();
    const auto listing = run_suite_command(arguments);
    const bool found =
        listing.out.find(std::string(kReferenceCase) + ": test\n") != std::string::npos;
    lock.lock();
    selects = asked.emplace(arguments, found).first;
  }
  if (!selects->second)
    return "";
  return fmt::format(
      "note: {} reads {} relative to the working directory, {}, where it is not found: run from "
      "the repository's root to compare with it\n",
      kReferenceCase, kReferencePath, suite_path(work));
}

}  // namespace

SuiteOutcome run_suite(const SuiteRequest& request) {
  const auto scratch = scratch_for(request.confinement);
  SuiteOutcome outcome;
  outcome.reference_note = reference_note_for(request, scratch.path() / "work");
  const SignalRelay relay(scratch.path() / "relay");
  auto result = platform::run_child(prepare(request, scratch.path(), outcome));
  outcome.seconds = std::chrono::duration<double>(result.duration).count();
  outcome.status = result.status;
  outcome.out = std::move(result.out);
  outcome.err = std::move(result.err);
  outcome.report = parse_json_report(outcome.out);
  outcome.invocations = read_log(scratch.path() / "double.log");
  outcome.processes = read_log(scratch.path() / "pids.log");
  outcome.marks = read_lines(scratch.path() / "marks.log");
  outcome.junit = platform::read_file(scratch.path() / "report.xml").value_or("");
  if (std::filesystem::is_directory(outcome.temp_dir))
    outcome.leftovers = entries_of(outcome.temp_dir);
  return outcome;
}

SuiteSystem suite_system() {
  return windows_suite() ? SuiteSystem::windows : SuiteSystem::this_host;
}

std::optional<std::string> plan_unavailable(const Plan& plan) {
  if (!windows_suite())
    return std::nullopt;
  if (plan.json().contains("signal"))
    return "Windows has no signals (a process ends with an exit code), so no kiv there is ended "
           "by one";
  for (const auto& step : plan.json().at("steps")) {
    const std::string op = step.at("op").get<std::string>();
    if (std::find(kPortableSteps.begin(), kPortableSteps.end(), op) == kPortableSteps.end())
      return "the step " + op + " needs a POSIX facility, which Windows' kiv double does not have";
  }
  return std::nullopt;
}

SuiteOutcome run_case(std::string_view name, const Plan& plan) {
  return run_suite({.arguments = {"--exact", std::string(name)}, .plan = plan});
}

bool process_gone(int pid) {
  // SIGKILL is sent, not awaited: allow the process time to end, a loaded
  // machine's worth. One that has ended returns at once.
  for (int attempt = 0; attempt < 3000; ++attempt) {
    const auto stat = platform::read_file(fmt::format("/proc/{}/stat", pid));
    // The state follows the command name, which is in parentheses.
    const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (!stat || close == std::string::npos || stat->compare(close, 3, ") Z") == 0)
      return true;
    ::usleep(10000);
  }
  return false;
}

platform::TempDir confined_scratch_dir() {
  const auto& base = confined_base();
  if (!base.directory)
    throw std::runtime_error("no directory serves a run as another user: " + base.why_not);
  return scratch_in(*base.directory);
}

std::optional<std::string> confinement_unavailable(const Confinement& confinement) {
  if (!confinement.processes && !confinement.own_user)
    return std::nullopt;
  if (::geteuid() != 0) {
    if (confinement.processes)
      return "a process limit is only enforced for an unprivileged user, and switching to "
             "another user needs root";
    return std::nullopt;  // unprivileged already
  }
  if (!confined_base().directory)
    return fmt::format(
        "the unprivileged user the suite runs as (uid {}) can work neither in TMPDIR nor in the "
        "build directory and start the programs from there: {}",
        confined_user(), confined_base().why_not);
  return std::nullopt;
}

std::optional<std::string> latest_home(const SuiteOutcome& outcome) {
  if (outcome.invocations.empty())
    return std::nullopt;
  const auto& env = outcome.invocations.back().value("env", nlohmann::json::object());
  if (!env.contains("QRX_HOME"))
    return std::nullopt;
  return env.at("QRX_HOME").get<std::string>();
}

bool escapees_followed() {
  return platform::start_state().orphans == platform::OrphanAdoption::adopted;
}

std::string run_wide_note() {
  if (escapees_followed())
    return {};
  return "note: processes started by kiv that leave its process group cannot be followed on this "
         "system; any such process is not stopped\n";
}

std::string kiv_under_test_lines(const SuiteOutcome& outcome) {
  return "kiv under test: " + outcome.kiv_bin.string() + " (from KIV_BIN)\n" + run_wide_note() +
         outcome.reference_note;
}

std::string without_homes(std::string text, const std::filesystem::path& temp_dir) {
  const std::string prefix = (temp_dir / "version_changelog-").string();
  constexpr std::size_t kUniquePart = 6;  // mkdtemp's XXXXXX
  for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    text.replace(at, std::min(prefix.size() + kUniquePart, text.size() - at), "{HOME}");
  }
  return text;
}

}  // namespace verdicts
