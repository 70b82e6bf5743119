// The Windows side of the test helpers whose making differs by platform.
// The fault tools of the Linux side (strace, setpriv, a loop mount) and
// POSIX's FIFOs, devices and signals have no counterpart here: the cases
// that need them are skipped with the reason.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>

#include "kiv_tests/kiv_program.h"
#include "kiv_tests/test_system.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_text_windows.h"
#include "runner/check.h"

namespace kiv::testing {
namespace {

[[noreturn]] void skip_on_windows(std::string_view reason) {
  runner::skip("not on Windows: " + std::string(reason));
}

// Creating a symbolic link needs a privilege (or developer mode) that a
// test run may lack; without it the case cannot lay out its hazard.
template <typename Make>
void make_link_or_skip(Make make, const std::filesystem::path& link) {
  std::error_code error;
  make(error);
  if (error)
    runner::skip("cannot make the symbolic link " + platform::path_text(link) + ": " +
                 error.message());
}

}  // namespace

std::filesystem::path require_strace() {
  skip_on_windows("strace traces Linux system calls");
}

std::vector<std::string> unprivileged_wrapper() {
  skip_on_windows("no second user to run kiv as (setpriv is a Linux tool)");
}

platform::TempDir unprivileged_scratch_dir() {
  skip_on_windows("no second user to make a home for");
}

void give_to_unprivileged(const std::filesystem::path&) {
  skip_on_windows("no second user to give files to");
}

// Skips before the scratch directory the mount would need is made.
[[noreturn]] platform::TempDir no_file_system_to_mount() {
  skip_on_windows("no ext4 file system to loop-mount");
}

CoarseTimestampMount::CoarseTimestampMount() : scratch_(no_file_system_to_mount()) {}

CoarseTimestampMount::~CoarseTimestampMount() = default;

Pipe make_pipe() {
  int ends[2];
  CHECK_MSG(::_pipe(ends, 1 << 20, _O_BINARY | _O_NOINHERIT) == 0, "_pipe failed");
  return Pipe{.read_end = platform::UniqueFd(ends[0]), .write_end = platform::UniqueFd(ends[1])};
}

void make_fifo(const std::filesystem::path&) {
  skip_on_windows("no FIFOs in the file system");
}

void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  make_link_or_skip(
      [&](std::error_code& error) { std::filesystem::create_symlink(target, link, error); }, link);
}

void make_directory_symlink(const std::filesystem::path& target,
                            const std::filesystem::path& link) {
  make_link_or_skip(
      [&](std::error_code& error) {
        std::filesystem::create_directory_symlink(target, link, error);
      },
      link);
}

std::int64_t dead_process_id() {
  // kiv --version ends at once; its handles are closed once it has, so its
  // id names no process.
  std::wstring command = L"\"" + platform::to_wide(KIV_TEST_BIN, "kiv") + L"\" --version";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  CHECK_MSG(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &started) != 0,
            "CreateProcessW failed: {}", ::GetLastError());
  const platform::UniqueHandle process(started.hProcess);
  const platform::UniqueHandle thread(started.hThread);
  CHECK_MSG(::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0,
            "WaitForSingleObject failed: {}", ::GetLastError());
  return started.dwProcessId;
}

platform::UniqueFd open_endless_input() {
  skip_on_windows("no endless device like /dev/zero");
}

std::vector<std::string> full_stdout_wrapper() {
  skip_on_windows("no always-full device like /dev/full");
}

std::vector<std::string> stderr_reader_gone_wrapper() {
  skip_on_windows("a pipe's reader gone is the POSIX signal SIGPIPE, which Windows does not send");
}

std::size_t long_argument_size() {
  return 30000;
}

void require_posix_permissions() {
  skip_on_windows("files keep only whether the owner may write, not POSIX modes");
}

void give_to_root(const std::filesystem::path&) {}

}  // namespace kiv::testing
