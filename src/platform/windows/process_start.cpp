#include <fcntl.h>
#include <io.h>
#include <unistd.h>

#include <cctype>

#include "platform/environment.h"
#include "platform/process_start.h"
#include "platform/system_error.h"

namespace platform {
namespace {

StartState g_start_state;

// Opens the null device on `fd` when it is closed; _wopen returns the lowest
// free descriptor, so filling 0, 1 and 2 in order puts each in its place.
StandardStream ensure_open(int fd) {
  if (::_get_osfhandle(fd) != -1 && ::_get_osfhandle(fd) != -2)
    return StandardStream::open;
  const int opened = ::_wopen(L"NUL", _O_RDWR | _O_BINARY);
  if (opened < 0)
    throw system_error("open NUL");
  if (opened != fd) {
    ::_close(opened);
    throw system_error("open NUL as descriptor " + std::to_string(fd), EBADF);
  }
  return StandardStream::was_closed;
}

// Reports and children's output pass through byte for byte, as on Linux:
// no CR is added before LF.
void use_binary_mode(int fd) {
  if (::_setmode(fd, _O_BINARY) == -1)
    throw system_error("_setmode " + std::to_string(fd));
}

// An empty TMPDIR names no directory; removing it lets every reader (and
// every child) fall back to the default.
void drop_empty_tmpdir() {
  const auto tmpdir = get_env("TMPDIR");
  if (tmpdir && tmpdir->empty())
    unset_env("TMPDIR");
}

}  // namespace

StartState prepare_process_start() {
  StartState state;
  state.input = ensure_open(STDIN_FILENO);
  state.output = ensure_open(STDOUT_FILENO);
  state.errors = ensure_open(STDERR_FILENO);
  use_binary_mode(STDIN_FILENO);
  use_binary_mode(STDOUT_FILENO);
  use_binary_mode(STDERR_FILENO);
  drop_empty_tmpdir();
  // Every run's processes are held and stopped by its job object instead.
  state.orphans = OrphanAdoption::held_by_job;
  g_start_state = state;
  return state;
}

std::string program_file_name(std::string_view path) {
  // Either separator may appear, and ".exe" in any case.
  std::string name(path.substr(path.find_last_of("/\\") + 1));
  if (name.size() > 4) {
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (suffix == ".exe")
      name.resize(name.size() - 4);
  }
  return name;
}

const StartState& start_state() {
  return g_start_state;
}

}  // namespace platform
