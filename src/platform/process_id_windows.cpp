#include "platform/process_id.h"

#include <windows.h>

namespace platform {

unsigned current_process_id() {
  // GetCurrentProcessId cannot fail.
  return static_cast<unsigned>(::GetCurrentProcessId());
}

}  // namespace platform
