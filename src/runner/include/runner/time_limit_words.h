#pragma once
// What a time limit does to a child process, in the words users read: in
// the notes of a stopped run and in the help of --timeout. The platform
// layer says which stop its system makes (platform::time_limit_stop()).

#include <string>
#include <string_view>

#include "platform/subprocess.h"

namespace runner {

/// How `stop` ends a child past its time limit, as a note says it: "SIGTERM
/// to its process group" (the SIGKILL after the grace is said apart, when
/// one was sent) or "its job object ended". Never fails.
std::string_view time_limit_stop_words(platform::TimeLimitStop stop);

/// How `stop` ends a child past its time limit, as help text says it, given
/// the kill grace as shown ("2 s"): "SIGTERM to its process group, SIGKILL
/// 2 s later", or "its job object ended at once, with every process it
/// started", where no grace is waited. Never fails but for lack of memory.
std::string time_limit_help_words(platform::TimeLimitStop stop, std::string_view kill_grace);

}  // namespace runner
