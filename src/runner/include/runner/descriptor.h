#pragma once
// What a test runner needs to know about one test case, and the static
// registry checks that make a hand-written table safe to hand over.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace runner {

/// Whether a case is expected to fail. A case marked `yes` or `yes_with_message`
/// passes exactly when it fails (the message is not compared).
enum class ExpectedFailure { none, yes, yes_with_message };

/// Unit tests exercise one module; integration tests drive whole programs.
enum class TestKind { unit, integration };

/// What a case function hands back when it returns normally. Failures are
/// usually thrown (see check.h); a returned failure carries its message.
struct CaseResult {
  std::optional<std::string> failure;

  /// The case passed.
  static CaseResult pass() { return {}; }
  /// The case failed with `message`.
  static CaseResult fail(std::string message) { return {std::move(message)}; }
};

/// A case function: takes nothing, returns pass or fail; may throw a failure.
using CaseFunction = CaseResult (*)();

/// One registered case. Field order is the registry's column order.
struct TestDescriptor {
  std::string_view name = {};
  std::string_view source_file = {};
  unsigned start_line = 0;
  unsigned start_column = 0;
  unsigned end_line = 0;
  unsigned end_column = 0;
  bool ignored = false;
  ExpectedFailure expected_failure = ExpectedFailure::none;
  bool compile_only = false;
  bool build_only = false;
  TestKind kind = TestKind::unit;
  CaseFunction function = nullptr;
};

/// Wraps a body that passes by returning and fails by throwing.
template <void (*Body)()>
CaseResult case_function() {
  Body();
  return CaseResult::pass();
}

/// True when names are in strictly ascending byte order (so also unique).
/// Usable in a static_assert on a constexpr registry.
constexpr bool is_sorted_and_unique(std::span<const TestDescriptor> registry) {
  for (std::size_t i = 1; i < registry.size(); ++i) {
    if (!(registry[i - 1].name < registry[i].name))
      return false;
  }
  return true;
}

}  // namespace runner
