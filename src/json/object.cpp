/*
 * Builds a JSON object through a private ordered_json and writes it out as text. The setters reach
 * that value through members(), which allocates it on first use, so an object that was never set
 * or was moved from holds a null pointer. Copying, nesting and writing therefore each handle null
 * and treat it as an object with no members.
 */
#include "json/object.h"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace json {

// ordered_json keeps members in insertion order, and its operator[] on a
// key already there replaces the value in place: the order set() promises.
struct Object::Members {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
};

Object::Object() noexcept = default;

Object::Object(const Object& other)
    : members_(other.members_ ? std::make_unique<Members>(*other.members_) : nullptr) {}

Object::Object(Object&& other) noexcept = default;

Object& Object::operator=(const Object& other) {
  // The copy is completed before it is moved in, so a failed allocation leaves this object's
  // members as they were.
  if (this != &other)
    *this = Object(other);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept = default;

// Defined here because destroying the unique_ptr needs Members to be a complete type, which it is
// only in this unit.
Object::~Object() = default;

Object::Members& Object::members() {
  if (!members_)
    members_ = std::make_unique<Members>();
  return *members_;
}

Object& Object::set(std::string_view key, std::string_view text) {
  members().value[std::string(key)] = std::string(text);
  return *this;
}

Object& Object::set(std::string_view key, double number) {
  members().value[std::string(key)] = number;
  return *this;
}

// The array is finished before members() is called, so an object that is itself an element of
// `objects` is nested as it stood before the call.
Object& Object::set(std::string_view key, const std::vector<Object>& objects) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& object : objects)
    array.push_back(object.members_ ? object.members_->value : nlohmann::ordered_json::object());
  members().value[std::string(key)] = std::move(array);
  return *this;
}

Object& Object::set_empty_array(std::string_view key) {
  members().value[std::string(key)] = nlohmann::ordered_json::array();
  return *this;
}

Object& Object::set_signed(std::string_view key, std::int64_t number) {
  members().value[std::string(key)] = number;
  return *this;
}

// Kept apart from set_signed because values above the int64 maximum, such as 18446744073709551615,
// would not survive a signed parameter.
Object& Object::set_unsigned(std::string_view key, std::uint64_t number) {
  members().value[std::string(key)] = number;
  return *this;
}

std::string Object::text(InvalidUtf8 invalid) const {
  static const auto no_members = nlohmann::ordered_json::object();
  const auto& value = members_ ? members_->value : no_members;
  if (invalid == InvalidUtf8::replace)
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  try {
    return value.dump();
  } catch (const nlohmann::ordered_json::type_error& refused) {
    // The library's own exception type stays behind the header.
    throw std::invalid_argument(refused.what());
  }
}

}  // namespace json
