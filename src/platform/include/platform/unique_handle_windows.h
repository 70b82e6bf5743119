#pragma once
// Windows builds only: owns one kernel handle and closes it exactly once.

#include <windows.h>

#include "platform/unique_resource.h"

namespace platform {

/// The rules for a Windows handle: null and INVALID_HANDLE_VALUE both mean
/// none.
struct HandleTraits {
  using Value = HANDLE;
  static HANDLE none() { return nullptr; }
  static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) { ::CloseHandle(handle); }
};

/// Owner of a Windows handle.
using UniqueHandle = UniqueResource<HandleTraits>;

}  // namespace platform
