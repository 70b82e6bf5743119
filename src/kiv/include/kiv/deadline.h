#pragma once
// One time budget shared by every wait of a run, so that the waits together,
// not each of them, end by a fixed time.

#include <algorithm>
#include <chrono>
#include <string>

namespace kiv {

/// The moment by which every wait of a run must have ended.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  /// A deadline `budget` from now. Never fails.
  static Deadline after(std::chrono::milliseconds budget) {
    return Deadline(Clock::now() + budget, budget);
  }

  /// The time left, rounded up to whole milliseconds, so that it is zero
  /// only once the deadline has passed. Never fails.
  std::chrono::milliseconds remaining() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  /// Whether the deadline has passed. Never fails.
  bool passed() const { return Clock::now() >= at_; }

  /// The whole budget as people read it: "9 s", "300 ms". Never fails.
  std::string describe_budget() const { return describe_wait(budget_); }

  /// `wait` as people read it: whole seconds as "10 s", else "250 ms". Never fails.
  static std::string describe_wait(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0)
      return std::to_string(wait.count() / 1000) + " s";
    return std::to_string(wait.count()) + " ms";
  }

 private:
  Deadline(Clock::time_point at, std::chrono::milliseconds budget) : at_(at), budget_(budget) {}
  Clock::time_point at_;
  std::chrono::milliseconds budget_;
};

}  // namespace kiv
