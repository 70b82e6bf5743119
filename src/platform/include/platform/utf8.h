#pragma once
// UTF-8 decoding as a test report needs it: lossy decoding with the
// Unicode Standard's substitution of maximal subparts, and white-space
// trimming by the Unicode White_Space property (not the C locale's).

#include <string>
#include <string_view>

namespace platform {

/// `bytes` decoded as UTF-8: well-formed input comes back byte for byte; each
/// maximal ill-formed subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

/// True if `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// True if `code_point` has the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

/// `text` (well-formed UTF-8) without leading and trailing White_Space
/// characters; inner white space is kept.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace platform
