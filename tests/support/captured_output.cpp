/*
 * Decodes captured streams and tests for blank text. The constructor fills just one of borrowed_
 * and owned_, and a set owned_ is what view() then returns.
 */
#include "support/captured_output.h"

#include "platform/utf8.h"

namespace support {

DecodedText::DecodedText(std::string_view bytes) {
  if (platform::is_valid_utf8(bytes))
    borrowed_ = bytes;
  else
    owned_ = platform::decode_utf8_lossy(bytes);
}

DecodedText stdout_text(const CapturedOutput& output) {
  return DecodedText(output.stdout);
}

DecodedText stderr_text(const CapturedOutput& output) {
  return DecodedText(output.stderr);
}

bool is_blank(std::string_view text) {
  return platform::trim_unicode_white_space(text).empty();
}

}  // namespace support
