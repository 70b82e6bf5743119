#pragma once
// This process's environment variables, with failures that name the call.

#include <optional>
#include <string>

namespace platform {

/// The value of `name`, or none when it is not set. Values are raw bytes.
std::optional<std::string> get_env(const std::string& name);

/// Sets `name` to `value`. Throws std::system_error ("setenv NAME: ...").
void set_env(const std::string& name, const std::string& value);

/// Removes `name`; removing an absent name is fine. Throws std::system_error
/// ("unsetenv NAME: ...") for an invalid name.
void unset_env(const std::string& name);

}  // namespace platform
