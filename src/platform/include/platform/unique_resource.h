#pragma once
// Owns one system resource (a descriptor, a handle) and closes it exactly
// once; each system's kind is a Traits type with the rules for it.

#include <utility>

namespace platform {

/// Owner of one resource of the kind `Traits` describes: `Traits::Value`
/// (the resource's type), `Traits::none()` (the value that owns nothing),
/// `Traits::valid(value)` and `Traits::close(value)` (never throws).
template <typename Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() = default;
  explicit UniqueResource(Value value) : value_(value) {}
  UniqueResource(UniqueResource&& other) noexcept
      : value_(std::exchange(other.value_, Traits::none())) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, Traits::none());
    }
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  Value get() const { return value_; }
  explicit operator bool() const { return Traits::valid(value_); }

  /// Gives up ownership and returns the resource; the caller must close it.
  Value release() { return std::exchange(value_, Traits::none()); }

  /// Closes the resource now (errors from closing are not actionable here).
  void reset() {
    if (*this)
      Traits::close(value_);
    value_ = Traits::none();
  }

 private:
  Value value_ = Traits::none();
};

}  // namespace platform
