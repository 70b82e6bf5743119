#pragma once
// What the program runs on, where a test's verdict depends on it.

#include <optional>
#include <string>

namespace platform {

/// The version of Wine this Windows program runs under, or none on Windows
/// itself and on every other system. Never fails.
std::optional<std::string> wine_version();

}  // namespace platform
