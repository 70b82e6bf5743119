#pragma once
// What one kiv run left on its streams, and the readings cases share.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "platform/subprocess.h"

namespace suite {

/// How the child ended; `success()` is the success test (exit code 0), and
/// its diagnostic form is "exit status: N" or "signal: N (SIGNAME)".
using ExitStatus = platform::ExitStatus;

/// The result of one run: status and every byte of both output streams.
struct CapturedOutput {
  ExitStatus status = ExitStatus::exited(0);
  std::string stdout;
  std::string stderr;
};

/// `output.stdout` decoded as UTF-8, each maximal ill-formed subsequence
/// replaced by one U+FFFD.
std::string stdout_text(const CapturedOutput& output);

/// `output.stderr` decoded the same way.
std::string stderr_text(const CapturedOutput& output);

/// The blank-output test: true when `text` is empty once leading and trailing
/// Unicode White_Space characters are removed.
bool is_blank(std::string_view text);

}  // namespace suite

/// Messages insert an exit status in its diagnostic form.
template <>
struct fmt::formatter<platform::ExitStatus> : fmt::formatter<std::string_view> {
  auto format(const platform::ExitStatus& status, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(status.describe(), ctx);
  }
};
