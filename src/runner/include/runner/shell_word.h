#pragma once
// Shell quoting for the commands the runner suggests.

#include <string>
#include <string_view>

namespace runner {

/// `word` as a shell reads it back: unchanged when it holds only safe
/// characters, in single quotes when it holds no control character, else
/// as $'...' with those written as \xHH (bash, ksh, zsh), so that no raw
/// control byte reaches a terminal.
std::string shell_word(std::string_view word);

}  // namespace runner
