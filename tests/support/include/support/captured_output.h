#pragma once
// What one kiv run left on its streams, and the readings cases share.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/c_stdio_names.h"
#include "platform/subprocess.h"

namespace support {

/// How the child ended; `success()` is the success test (exit code 0), and
/// its diagnostic form is "exit status: N" or "signal: N (SIGNAME)".
using ExitStatus = platform::ExitStatus;

/// The result of one run: status and every byte of both output streams.
struct CapturedOutput {
  ExitStatus status = ExitStatus::exited(0);
  std::string stdout;
  std::string stderr;
};

/// Captured bytes decoded as UTF-8, each maximal ill-formed subsequence
/// replaced by one U+FFFD. It borrows the bytes when they already are
/// well-formed (the usual case, so a flood of output is never copied) and
/// owns the decoded copy otherwise; it must not outlive what it decodes.
class DecodedText {
 public:
  /// Decodes `bytes`, which must outlive this object.
  explicit DecodedText(std::string_view bytes);

  /// The text.
  std::string_view view() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
  operator std::string_view() const { return view(); }
  bool empty() const { return view().empty(); }
  friend bool operator==(const DecodedText& text, std::string_view other) {
    return text.view() == other;
  }

 private:
  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

/// `output.stdout` decoded as UTF-8 (see DecodedText).
DecodedText stdout_text(const CapturedOutput& output);
DecodedText stdout_text(const CapturedOutput&& output) = delete;  // would dangle

/// `output.stderr` decoded the same way.
DecodedText stderr_text(const CapturedOutput& output);
DecodedText stderr_text(const CapturedOutput&& output) = delete;  // would dangle

/// The blank-output test: true when `text` is empty once leading and trailing
/// Unicode White_Space characters are removed.
bool is_blank(std::string_view text);

}  // namespace support

/// Messages insert decoded output as plain text.
template <>
struct fmt::formatter<support::DecodedText> : fmt::formatter<std::string_view> {
  auto format(const support::DecodedText& text, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(text.view(), ctx);
  }
};

/// Messages insert an exit status in its diagnostic form.
template <>
struct fmt::formatter<platform::ExitStatus> : fmt::formatter<std::string_view> {
  auto format(const platform::ExitStatus& status, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(status.describe(), ctx);
  }
};
