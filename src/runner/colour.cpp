/*
 * Decides between coloured and plain output: an explicit choice wins outright, while the automatic
 * one depends on the terminal flag and the environment, read at each call.
 */
#include "runner/colour.h"

#include <cstdlib>
#include <string_view>

namespace runner {
namespace {

bool variable_equals(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  // The null test must come first, as a string_view cannot be built from a null pointer.
  return set != nullptr && value == set;
}

bool set_and_not_empty(const char* name) {
  const char* set = std::getenv(name);
  return set != nullptr && *set != '\0';
}

}  // namespace

Colour colour_for(ColourChoice choice, bool terminal) {
  switch (choice) {
    case ColourChoice::always:
      return Colour::on;
    case ColourChoice::never:
      return Colour::off;
    case ColourChoice::automatic:
      break;
  }
  const bool colour =
      terminal && !set_and_not_empty("NO_COLOR") && !variable_equals("TERM", "dumb");
  return colour ? Colour::on : Colour::off;
}

}  // namespace runner
