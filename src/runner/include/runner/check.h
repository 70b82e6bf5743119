#pragma once
// The four ways a case checks something. Each failed check throws a
// CheckFailure, so the case's frame unwinds (RAII teardown) before the runner
// reports it.
//
//   CHECK(cond)                     "assertion failed: cond"
//   CHECK_MSG(cond, "fmt {}", v)    the formatted message
//   require(optional, "message")    presence: the value, or fail with message
//   CHECK_EQ(left, right, "fmt")    message, and the report shows both values

#include <fmt/format.h>

#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runner/failure.h"
#include "runner/source_location.h"

namespace runner {

/// Thrown by a failed check; carries the failure message and where it failed.
class CheckFailure : public std::exception {
 public:
  CheckFailure(std::string message, SourceLocation where,
               std::optional<ComparedValues> values = std::nullopt);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const SourceLocation& where() const { return where_; }
  const std::optional<ComparedValues>& values() const { return values_; }

  /// The failure in its parts, for the case's report.
  CaseFailure failure() const;
  /// The full report as one text (CaseFailure::text()).
  std::string report() const { return failure().text(); }

 private:
  std::string message_;
  SourceLocation where_;
  std::optional<ComparedValues> values_;
};

/// Thrown by skip(): the case cannot run here; carries the reason.
class CaseSkipped : public std::exception {
 public:
  explicit CaseSkipped(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

/// Ends the running case as skipped, for a reason it cannot run here (a
/// missing tool, a privilege it lacks): reported as ignored, with `reason`,
/// never as passed. Never returns.
[[noreturn]] void skip(std::string reason);

/// Fails the running case with `message`. Never returns.
[[noreturn]] void fail(std::string message, SourceLocation where = SourceLocation::current());

/// Fails the running case with `message` and both compared values. Never returns.
[[noreturn]] void fail_equal(std::string message, ComparedValues values,
                             SourceLocation where = SourceLocation::current());

/// The most bytes of any one value that a report shows. Checks see every
/// byte; only what is printed is cut, so a flood cannot bloat a report.
inline constexpr std::size_t kReportValueLimit = 64 * 1024;

/// `text` as a report shows it: whole when it has at most `limit` bytes,
/// else its head and tail, cut at UTF-8 character boundaries, around
/// "[… N bytes elided …]", in all at most `limit` bytes.
std::string elided(std::string_view text, std::size_t limit = kReportValueLimit);

/// `text` in double quotes; `"` and `\` escaped, control characters as
/// escapes (\n, \r, \t, \0, else \u{XX}). Other bytes are kept as they are.
/// Past `limit` bytes of quoted text, the middle is elided as by elided().
std::string quoted(std::string_view text, std::size_t limit = kReportValueLimit);

/// True for the argument types a report shows as text.
template <typename T>
inline constexpr bool kIsReportText =
    std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>;

/// An argument of a check message as the report shows it: texts elided
/// (elided()), anything else passed on unchanged.
template <typename T>
decltype(auto) report_argument(T&& value) {
  if constexpr (kIsReportText<T>) {
    return elided(std::string_view(value));
  } else {
    return std::forward<T>(value);
  }
}

/// The type a check message is formatted with for an argument deduced as T.
template <typename T>
using ReportArgument = std::conditional_t<kIsReportText<T>, std::string, T>;

/// A check's failure message: `format` filled with `arguments`, each text
/// elided before formatting so that memory follows the report, not the value.
/// The format string is checked at compile time as fmt::format's is.
template <typename... Args>
std::string check_message(fmt::format_string<ReportArgument<Args>...> format, Args&&... arguments) {
  return fmt::vformat(fmt::string_view(format),
                      fmt::make_format_args(report_argument(std::forward<Args>(arguments))...));
}

/// The diagnostic rendering of a compared value: texts quoted, numbers plain,
/// an optional as its value or std::nullopt, anything else through fmt.
template <typename T>
std::string diagnostic(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return quoted(std::string_view(value));
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    return value.has_value() ? diagnostic(*value) : std::string("std::nullopt");
  } else {
    return fmt::format("{}", value);
  }
}

/// Presence check: returns the value held by `value`, or fails with `message`.
template <typename T>
T require(std::optional<T> value, std::string_view message,
          SourceLocation where = SourceLocation::current()) {
  if (!value)
    fail(std::string(message), where);
  return std::move(*value);
}

/// Bare presence check: returns the value, or fails with a generic report.
template <typename T>
T require(std::optional<T> value, SourceLocation where = SourceLocation::current()) {
  if (!value)
    fail("required value is absent (got none)", where);
  return std::move(*value);
}

/// The comparison behind CHECK_EQ: none when `left == right`, else both
/// values in their diagnostic form, taken while any temporary in either
/// operand still lives. Throws only what the diagnostic forms throw.
template <typename L, typename R>
std::optional<ComparedValues> compare_equal(const L& left, const R& right) {
  if (left == right)
    return std::nullopt;
  return ComparedValues{.left = diagnostic(left), .right = diagnostic(right)};
}

}  // namespace runner

/// Plain truth check: fails with "assertion failed: " and the condition's text.
#define CHECK(cond)                               \
  do {                                            \
    if (!(cond))                                  \
      ::runner::fail("assertion failed: " #cond); \
  } while (0)

/// Truth check with a fmt message; the arguments are formatted only on
/// failure, texts among them elided past kReportValueLimit.
#define CHECK_MSG(cond, ...)                                \
  do {                                                      \
    if (!(cond))                                            \
      ::runner::fail(::runner::check_message(__VA_ARGS__)); \
  } while (0)

/// Equality check with a fmt message; the report also shows both values.
/// The message is built only on failure, in the caller's own scope rather
/// than a lambda's: clang before 16 cannot capture structured bindings.
#define CHECK_EQ(left, right, ...)                                                          \
  do {                                                                                      \
    if (auto vc_compared_ = ::runner::compare_equal((left), (right)))                       \
      ::runner::fail_equal(::runner::check_message(__VA_ARGS__), std::move(*vc_compared_)); \
  } while (0)
