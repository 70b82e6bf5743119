/*
 * Reads and changes this process's environment through the C library, handing out copies that
 * later changes cannot invalidate. Nothing here locks, so a change must not run while another
 * thread reads.
 */
#include "platform/environment.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/system_error.h"

extern char** environ;

namespace platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  // Unset gives none; set but empty gives an empty string.
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    throw system_error("setenv " + name);
}

void unset_env(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0)
    throw system_error("unsetenv " + name);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace platform
