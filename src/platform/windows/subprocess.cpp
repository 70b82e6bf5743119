#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <thread>

#include "platform/environment.h"
#include "platform/interrupt.h"
#include "platform/subprocess.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_text_windows.h"
#include "platform/windows/interrupt_event.h"

namespace platform {
namespace {

// The exit code of a child the run had to end (a time limit, an interrupt):
// Windows has no signals, and this is what shells report for SIGTERM.
constexpr DWORD kStoppedExitCode = 128 + 15;

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// A pipe whose `child_end` alone is inheritable; the child gets only the
// handles listed at its start, so other runs' pipes never leak into it.
Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (::CreatePipe(&read, &write, &attributes, 0) == 0)
    throw windows_error("CreatePipe");
  Pipe pipe{.read = UniqueHandle(read), .write = UniqueHandle(write)};
  const HANDLE child_end = child_reads ? read : write;
  if (::SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == 0)
    throw windows_error("SetHandleInformation");
  return pipe;
}

// One argument as the C runtime's command-line parser reads it back:
// quoted when needed, backslashes doubled only before a quote.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    text += c;
  }
  text.append(2 * backslashes, L'\\');
  return text + L"\"";
}

std::wstring command_line(const ChildSpec& launch) {
  std::wstring line = quoted(to_wide(launch.program, launch.program));
  for (const std::string& argument : launch.arguments)
    line += L" " + quoted(to_wide(argument, launch.program));
  return line;
}

// "NAME=value\0...\0\0", sorted by name without regard to case, as
// Windows expects of an environment block.
std::wstring environment_block(const std::vector<std::string>& environment) {
  std::vector<std::wstring> entries;
  for (const std::string& entry : environment) entries.push_back(to_wide(entry, "environment"));
  const auto upper_name = [](const std::wstring& entry) {
    std::wstring name = entry.substr(0, entry.find(L'=', 1));
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return upper_name(a) < upper_name(b); });
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  if (entries.empty())
    block += L'\0';
  return block + L'\0';
}

// A job that holds the child and all it starts, and ends them all when its
// last handle closes, so nothing outlives the run. A crash ends a process
// instead of waiting on an error dialog.
UniqueHandle make_job() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job)
    throw windows_error("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) == 0)
    throw windows_error("SetInformationJobObject");
  return job;
}

// Copies a pipe into `text` until every writer has closed it; an error
// ends the copy like the end of the pipe does.
void read_all(HANDLE pipe, std::string& text) {
  char buffer[65536];
  DWORD count = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) != 0 && count > 0)
    text.append(buffer, count);
}

// Writes the input, then closes the pipe. A child that exits or closes its
// input early breaks the pipe: not an error, the rest is dropped.
void write_all_input(UniqueHandle pipe, const std::string& input) {
  std::string_view rest = input;
  DWORD count = 0;
  while (!rest.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
    if (::WriteFile(pipe.get(), rest.data(), chunk, &count, nullptr) == 0)
      return;
    rest.remove_prefix(count);
  }
}

// A thread that sets an event when its work is done, so that waiting for it
// can share a wait with the stop event and a deadline.
class Worker {
 public:
  template <typename Work>
  explicit Worker(Work work) : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!done_)
      throw windows_error("CreateEventW");
    thread_ = std::thread([this, work = std::move(work)]() mutable {
      work();
      ::SetEvent(done_.get());
    });
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { thread_.join(); }

  HANDLE done() const { return done_.get(); }

 private:
  UniqueHandle done_;
  std::thread thread_;
};

// Ends the job's processes when a run ends, however it ends; declared after
// the workers, so it runs first and frees them from the pipes.
class JobEnd {
 public:
  explicit JobEnd(HANDLE job) : job_(job) {}
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;
  ~JobEnd() { ::TerminateJobObject(job_, kStoppedExitCode); }

 private:
  HANDLE job_;
};

// Waits for `object` or a stop, at most until `deadline` (none: for ever).
enum class Waited { done, stopped, timed_out };
Waited wait_for(HANDLE object, std::optional<std::chrono::steady_clock::time_point> deadline) {
  const HANDLE handles[2] = {object, interrupt_event()};
  DWORD timeout = INFINITE;
  if (deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    timeout = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
  }
  switch (::WaitForMultipleObjects(2, handles, FALSE, timeout)) {
    case WAIT_OBJECT_0:
      return Waited::done;
    case WAIT_OBJECT_0 + 1:
      return Waited::stopped;
    case WAIT_TIMEOUT:
      return Waited::timed_out;
    default:
      throw windows_error("WaitForMultipleObjects");
  }
}

struct Started {
  UniqueHandle process;
  UniqueHandle thread;
};

// Starts `program` suspended in its own process group (a Ctrl-C at the
// console reaches this process, which stops the run; the child is ended
// through its job). Wine now and then fails a start with
// ERROR_INTERNAL_ERROR while many processes start at once (a full Windows
// test run in about five under load); that says nothing of the program, so
// the start is tried again after a short pause, four times at most. Any
// other error is final at once.
PROCESS_INFORMATION create_suspended(const std::string& name, const std::wstring& program,
                                     std::wstring& line, std::wstring& environment,
                                     STARTUPINFOEXW& startup) {
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                      EXTENDED_STARTUPINFO_PRESENT;
  constexpr int kRetries = 4;
  DWORD pause_ms = 10;
  for (int retry = 0;; ++retry) {
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                         environment.data(), nullptr, &startup.StartupInfo, &info) != 0)
      return info;
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || retry == kRetries)
      throw windows_error("CreateProcessW " + name, error);
    ::Sleep(pause_ms);
    pause_ms *= 2;
  }
}

// Starts the child suspended, with exactly the three given standard handles
// inherited, puts it in `job`, then lets it run.
Started start_in_job(const ChildSpec& launch, HANDLE job, HANDLE input, HANDLE output,
                     HANDLE errors) {
  HANDLE inherited[3] = {input, output, errors};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (::InitializeProcThreadAttributeList(attributes, 1, 0, &size) == 0)
    throw windows_error("InitializeProcThreadAttributeList");
  const std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)>
      owned(attributes, &::DeleteProcThreadAttributeList);
  if (::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, nullptr, nullptr) == 0)
    throw windows_error("UpdateProcThreadAttribute");

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = errors;
  startup.lpAttributeList = attributes;

  const std::wstring program = to_wide(launch.program, launch.program);
  std::wstring line = command_line(launch);
  std::wstring environment = environment_block(launch.environment);
  const PROCESS_INFORMATION info =
      create_suspended(launch.program, program, line, environment, startup);
  Started started{.process = UniqueHandle(info.hProcess), .thread = UniqueHandle(info.hThread)};
  if (::AssignProcessToJobObject(job, started.process.get()) == 0) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(started.process.get(), kStoppedExitCode);
    throw windows_error("AssignProcessToJobObject " + launch.program, error);
  }
  if (::ResumeThread(started.thread.get()) == static_cast<DWORD>(-1))
    throw windows_error("ResumeThread " + launch.program);  // the job ends it
  return started;
}

ExitStatus exit_status_of(HANDLE process) {
  DWORD code = 0;
  if (::GetExitCodeProcess(process, &code) == 0)
    throw windows_error("GetExitCodeProcess");
  return ExitStatus::exited(static_cast<int>(code));
}

// run_child's work; `result` is complete once this returns, since every
// thread that writes to it has been joined by then.
void run_into(const ChildSpec& launch, ChildResult& result) {
  Pipe input = make_pipe(true);
  Pipe output = make_pipe(false);
  Pipe errors = make_pipe(false);
  const UniqueHandle job = make_job();
  const auto started_at = std::chrono::steady_clock::now();
  const Started child =
      start_in_job(launch, job.get(), input.read.get(), output.write.get(), errors.write.get());
  // Only the child holds these ends now: the pipes close when it is done.
  input.read.reset();
  output.write.reset();
  errors.write.reset();

  std::optional<Worker> writer;
  if (launch.input)
    writer.emplace([pipe = std::move(input.write), &text = *launch.input]() mutable {
      write_all_input(std::move(pipe), text);
    });
  else
    input.write.reset();
  const Worker out_reader([&] { read_all(output.read.get(), result.out); });
  const Worker err_reader([&] { read_all(errors.read.get(), result.err); });
  const JobEnd job_end(job.get());

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (launch.limits.time_limit)
    deadline = started_at + *launch.limits.time_limit;
  Waited waited = wait_for(child.process.get(), deadline);
  if (waited == Waited::timed_out) {
    // Nothing gentle reaches a Windows console program; its job is ended.
    result.stopped = ChildStop::time_limit;
    ::TerminateJobObject(job.get(), kStoppedExitCode);
    if (::WaitForSingleObject(child.process.get(), INFINITE) != WAIT_OBJECT_0)
      throw windows_error("WaitForSingleObject " + launch.program);
  }
  if (waited == Waited::stopped) {
    ::TerminateJobObject(job.get(), kStoppedExitCode);
    throw current_interruption();
  }
  result.duration = std::chrono::steady_clock::now() - started_at;
  result.status = exit_status_of(child.process.get());

  // Output is read on until both pipes close or the grace ends; what the
  // child's own children hold open past it is cut off with them.
  const auto grace_end = std::chrono::steady_clock::now() + launch.limits.output_grace;
  for (const Worker* reader : {&out_reader, &err_reader}) {
    waited = wait_for(reader->done(), grace_end);
    if (waited == Waited::stopped) {
      ::TerminateJobObject(job.get(), kStoppedExitCode);
      throw current_interruption();
    }
    if (waited == Waited::timed_out)
      result.output_held_open = true;
  }
}

}  // namespace

TimeLimitStop time_limit_stop() {
  // Windows has no gentle stop for a console process tree: the job ends at
  // once, so no grace is waited.
  return TimeLimitStop::job_ended_at_once;
}

const char* child_start_call() {
  return "CreateProcessW";
}

bool posix_signals() {
  return false;
}

ChildResult run_child(const ChildSpec& launch) {
  throw_if_interrupted();
  ChildResult result;
  run_into(launch, result);
  return result;
}

Escapees stop_adopted_processes(std::chrono::milliseconds) {
  // Nothing is adopted here: every run's job object ended all it started.
  return Escapees{};
}

}  // namespace platform
