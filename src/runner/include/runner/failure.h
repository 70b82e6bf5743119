#pragma once
// Why a case did not pass, kept in its parts until a printer lays it out:
// each report format shows the message, the compared values and the place
// in its own way.

#include <cstdint>
#include <optional>
#include <string>

namespace runner {

/// The two values of a failed equality check, in their diagnostic form.
struct ComparedValues {
  std::string left;
  std::string right;
};

/// Why a case failed, was cut short or skipped itself.
struct CaseFailure {
  std::string message;
  /// Both values of a failed equality check; none for any other stop.
  std::optional<ComparedValues> values = std::nullopt;
  /// The source file of the failed check; empty when no check failed (an
  /// exception, a stop signal, a returned failure, a skip).
  std::string file = {};
  std::uint_least32_t line = 0;  ///< the line of the failed check; 0 without a file

  /// The failure as one text: the message, then "\n  left: L\n right: R"
  /// for an equality check, then "\n  at FILE:LINE" when a check failed.
  /// Throws only std::bad_alloc.
  std::string text() const;
};

}  // namespace runner
