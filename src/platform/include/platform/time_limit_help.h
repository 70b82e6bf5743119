#pragma once
// What a time limit does to a child process, in the words of this system,
// for a program's help.

#include <string>
#include <string_view>

namespace platform {

/// How run_child stops a child past its time limit, as help text says it,
/// given the kill grace as shown ("2 s"): time_limit_stop() and what follows
/// it, "SIGTERM to its process group, SIGKILL 2 s later" on POSIX systems.
/// Defined beside run_child. Never fails but for lack of memory.
std::string time_limit_help(std::string_view kill_grace);

}  // namespace platform
