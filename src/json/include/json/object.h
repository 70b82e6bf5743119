#pragma once
// One JSON object built member by member and written as compact text. The
// JSON library stays behind this header: it is compiled once, in object.cpp,
// rather than in every unit that writes an event or a fixture.

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace json {

/// What writing does with a text (member or key) that is not valid UTF-8.
enum class InvalidUtf8 {
  replace,  ///< U+FFFD in place of what is invalid, as the JSON library replaces it
  refuse,   ///< the text is refused: writing throws std::invalid_argument
};

/// A JSON object whose members keep the order they were first set in.
/// Texts hold any bytes; whether invalid UTF-8 is written or refused is
/// chosen when writing. Copies are independent.
class Object {
 public:
  /// An object with no members. Never fails.
  Object() noexcept;
  /// An independent copy of `other`. Throws only std::bad_alloc.
  Object(const Object& other);
  /// Takes `other`'s members; `other` is left with none. Never fails.
  Object(Object&& other) noexcept;
  /// Replaces the members with a copy of `other`'s. Throws only std::bad_alloc.
  Object& operator=(const Object& other);
  /// Takes `other`'s members; `other` is left with none. Never fails.
  Object& operator=(Object&& other) noexcept;
  ~Object();

  // Each set() below makes `key` the last member when it is new and
  // replaces its value in place when it is not, and returns this object.
  // Each throws only std::bad_alloc.

  /// Sets `key` to the string `text`.
  Object& set(std::string_view key, std::string_view text);
  /// Sets `key` to the string `text` (a literal would otherwise pick the deleted bool).
  Object& set(std::string_view key, const char* text) { return set(key, std::string_view(text)); }
  /// Sets `key` to the integer `number`, written in decimal.
  template <std::integral Number>
  requires(!std::same_as<Number, bool>) Object& set(std::string_view key, Number number) {
    if constexpr (std::signed_integral<Number>) {
      return set_signed(key, number);
    } else {
      return set_unsigned(key, number);
    }
  }
  /// Sets `key` to `number`, written as the JSON library writes a double:
  /// the shortest text that reads back the same, with ".0" when it would
  /// look like an integer; NaN and infinities as null.
  Object& set(std::string_view key, double number);
  /// No boolean members: a bool would otherwise be written as the double 1.0.
  Object& set(std::string_view key, bool flag) = delete;
  /// Sets `key` to the array of `objects`, in order.
  Object& set(std::string_view key, const std::vector<Object>& objects);
  /// Sets `key` to an empty array.
  Object& set_empty_array(std::string_view key);

  /// The object as compact JSON (no spaces, no line feed). With
  /// InvalidUtf8::refuse, a text or key that is not UTF-8 throws
  /// std::invalid_argument with the JSON library's message (which byte);
  /// else throws only std::bad_alloc.
  std::string text(InvalidUtf8 invalid) const;

 private:
  Object& set_signed(std::string_view key, std::int64_t number);
  Object& set_unsigned(std::string_view key, std::uint64_t number);

  struct Members;  // the JSON library's ordered object
  /// The members, made with the first one. Throws only std::bad_alloc.
  Members& members();

  // Null until a member is set: an object that is moved from is then simply
  // empty, and a move never allocates.
  std::unique_ptr<Members> members_;
};

}  // namespace json
