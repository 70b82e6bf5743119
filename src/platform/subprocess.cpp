/*
 * Both accessors and the description branch on signal_: zero means the child exited, nonzero that
 * a signal ended it.
 */
#include "platform/subprocess.h"

#include <string>

#include "platform/detail/signal_names.h"

namespace platform {

std::optional<int> ExitStatus::code() const {
  // signaled() stores -1 in code_, which must not pass for an exit code.
  if (signal_ != 0)
    return std::nullopt;
  return code_;
}

std::optional<int> ExitStatus::signal() const {
  if (signal_ == 0)
    return std::nullopt;
  return signal_;
}

std::string ExitStatus::describe() const {
  if (signal_ == 0)
    return "exit status: " + std::to_string(code_);
  const char* name = signal_abbreviation(signal_);
  // Appending a null name to a string would be undefined behaviour.
  if (name == nullptr)
    return "signal: " + std::to_string(signal_);
  return "signal: " + std::to_string(signal_) + " (SIG" + name + ")";
}

}  // namespace platform
