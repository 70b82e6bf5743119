/*
 * Takes abbreviations from glibc's sigabbrev_np, which gives null for unknown numbers.
 */
#include <string.h>

#include "platform/detail/signal_names.h"

namespace platform {

const char* signal_abbreviation(int signal_number) {
  return ::sigabbrev_np(signal_number);
}

}  // namespace platform
