#include "support/captured_output.h"

#include "platform/utf8.h"

namespace suite {

std::string stdout_text(const CapturedOutput& output) {
  return platform::decode_utf8_lossy(output.stdout);
}

std::string stderr_text(const CapturedOutput& output) {
  return platform::decode_utf8_lossy(output.stderr);
}

bool is_blank(std::string_view text) {
  return platform::trim_unicode_white_space(text).empty();
}

}  // namespace suite
