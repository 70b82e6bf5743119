#pragma once
// Semantic Versioning 2.0.0: parsing and precedence. kiv compares the
// version it last saw with the installed one, so both must be read strictly.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// One parsed version. Build metadata is kept for printing but never affects
/// precedence.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  ///< dot-separated identifiers; empty for a release
  std::vector<std::string> build;       ///< identifiers after '+'; empty when absent
};

/// Parses `text` as a full semantic version ("1.2.3-rc.1+build.5"). Returns
/// none for anything else: a missing part, a leading 'v', white space, a
/// leading zero in a number, an empty identifier, or a number over 64 bits.
std::optional<Version> parse_version(std::string_view text);

/// The canonical text of `version`; for a parsed version it equals the input.
/// Never fails.
std::string to_string(const Version& version);

/// Orders `a` and `b` by semantic-version precedence; build metadata is
/// ignored, so "1.0.0+a" and "1.0.0+b" are equivalent. Never fails.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace kiv
