#pragma once
// This process's environment variables, with failures that name the call.

#include <optional>
#include <string>
#include <vector>

namespace platform {

/// The value of `name`, or none when it is not set. Values are raw bytes.
std::optional<std::string> get_env(const std::string& name);

/// Sets `name` to `value`. Throws std::system_error ("setenv NAME: ...").
void set_env(const std::string& name, const std::string& value);

/// Removes `name`; removing an absent name is fine. Throws std::system_error
/// ("unsetenv NAME: ...") for an invalid name.
void unset_env(const std::string& name);

/// This process's environment as "NAME=value" entries, in the order the
/// system keeps them. Throws std::system_error naming the call when the
/// environment cannot be read (Windows; never on Linux).
std::vector<std::string> current_environment();

}  // namespace platform
