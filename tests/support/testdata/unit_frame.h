#pragma once
// The frame of the support layer's own tests. They change or read this
// process's environment (and TestHome reads TMPDIR), so each holds env_lock
// for its whole length, as the suite's cases do.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "support/env_lock.h"
#include "support/test_home.h"

namespace suite::testing {

/// Holds env_lock and owns a fresh test home; releases them in reverse order.
struct UnitFrame {
  PoisonableLock::Holder lock = env_lock.acquire();  ///< taken first, released last
  TestHome home;                                     ///< removed before the lock is released

  /// The test home's path.
  const std::filesystem::path& path() const { return home.path(); }
};

/// Sets `name` to `value` (or removes it when none) for its lifetime and then
/// puts back what was there. Only use it while holding env_lock. Throws
/// std::system_error naming the variable if it cannot be changed.
class ScopedVariable {
 public:
  /// Saves `name`'s value, then sets or removes it. Throws std::system_error.
  ScopedVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), saved_(platform::get_env(name_)) {
    apply(value);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  /// Puts the saved value back, or removes `name` if it was absent; never throws.
  ~ScopedVariable() {
    try {
      apply(saved_);
    } catch (...) {
      // The name was valid a moment ago; nothing sensible is left to do.
    }
  }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      platform::set_env(name_, *value);
    } else {
      platform::unset_env(name_);
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace suite::testing
