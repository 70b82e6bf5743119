#pragma once
// Windows builds only: owns one kernel handle and closes it exactly once.

#include <windows.h>

#include <utility>

namespace platform {

/// Owner of a Windows handle; null and INVALID_HANDLE_VALUE both mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  /// Gives up ownership and returns the handle; the caller must close it.
  HANDLE release() { return std::exchange(handle_, nullptr); }

  /// Closes the handle now (errors from CloseHandle are not actionable here).
  void reset() {
    if (*this)
      ::CloseHandle(std::exchange(handle_, nullptr));
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace platform
