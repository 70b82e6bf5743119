#pragma once
// Where a check was called from. std::source_location where the standard
// library has it; else (libstdc++ under clang 14, which lacks the builtin
// that library's <source_location> needs) a class of the same shape built
// on __builtin_FILE/__builtin_LINE/__builtin_FUNCTION, which GCC and Clang
// have had for long. As a default argument both give the caller's place.

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#else
#include <cstdint>
#endif

namespace runner {

#if defined(__cpp_lib_source_location)

/// The place of a call in the source: std::source_location itself.
using SourceLocation = std::source_location;

#else

/// The place of a call in the source, as std::source_location gives it
/// (no column: the reports never show one). Never fails.
class SourceLocation {
 public:
  /// The place of the caller of current(), or of the outermost caller when
  /// current() is a default argument. Never fails.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.function_ = function;
    return where;
  }

  /// An unknown place: empty names, line 0. Never fails.
  constexpr SourceLocation() noexcept = default;

  /// The source file's name, as the compiler spells it (prefix maps applied).
  constexpr const char* file_name() const noexcept { return file_; }
  /// The line, counted from 1.
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  /// The name of the calling function.
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
  const char* function_ = "";
};

#endif

}  // namespace runner
