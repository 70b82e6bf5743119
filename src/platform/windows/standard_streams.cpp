#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <array>
#include <string>

#include "platform/standard_streams.h"
#include "platform/system_error.h"

namespace platform {

// Windows has no SIGPIPE (a write without a reader fails already), but the
// C runtime writes "\r\n" for "\n" on a stream in text mode.
void prepare_standard_streams() {
  constexpr std::array<const char*, 3> kNames = {"stdin", "stdout", "stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    // A stream the process was started without (-1 from _get_osfhandle)
    // has nothing to translate.
    if (::_get_osfhandle(fd) == -1)
      continue;
    if (::_setmode(fd, _O_BINARY) == -1)
      throw system_error(std::string("_setmode ") + kNames[static_cast<std::size_t>(fd)]);
  }
}

// The C runtime's _isatty is true for any character device, NUL among
// them; only a console takes colour.
bool stdout_is_terminal() {
  const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace platform
