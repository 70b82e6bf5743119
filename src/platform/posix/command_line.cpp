#include "platform/command_line.h"

namespace platform {

// POSIX hands a program its arguments as bytes, as given: nothing to undo.
std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
