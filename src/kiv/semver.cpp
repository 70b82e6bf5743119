#include "kiv/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace kiv {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric field or identifier may be "0" but never start with 0 otherwise.
bool has_leading_zero(std::string_view digits) {
  return digits.size() > 1 && digits[0] == '0';
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_numeric(text) || has_leading_zero(text))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not guarantee a fit: 18446744073709551616 is one past the largest 64-bit value
  // and sets the error here.
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers need this to refuse stray separators. The parts are views into the caller's text and
// must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + 1);
  }
}

enum class IdentifierRule { prerelease, build };

// Pre-release and build identifiers share a charset; only pre-release
// numbers are compared numerically, so only they forbid leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text,
                                                          IdentifierRule rule) {
  std::vector<std::string> identifiers;
  for (const auto part : split(text, '.')) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return std::nullopt;
    }
    if (rule == IdentifierRule::prerelease && is_numeric(part) && has_leading_zero(part)) {
      return std::nullopt;
    }
    // Copied into a string of its own, because the version may outlive the parsed text.
    identifiers.emplace_back(part);
  }
  return identifiers;
}

std::optional<Version> parse_core(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 3)
    return std::nullopt;
  const auto major = parse_number(parts[0]);
  const auto minor = parse_number(parts[1]);
  const auto patch = parse_number(parts[2]);
  if (!major || !minor || !patch)
    return std::nullopt;
  return Version{.major = *major, .minor = *minor, .patch = *patch, .prerelease = {}, .build = {}};
}

std::string join(const std::vector<std::string>& identifiers) {
  std::string text;
  for (const auto& identifier : identifiers) {
    // Text is still empty only before the first identifier, as parsed identifiers are never empty.
    if (!text.empty())
      text += '.';
    text += identifier;
  }
  return text;
}

// Numeric identifiers have no leading zeros, so a longer one is larger and
// equal lengths compare as text; this also covers values beyond 64 bits.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size())
      return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A number ranks below any identifier with a letter or hyphen, so "1.0.0-99" comes before
  // "1.0.0-a".
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  // Plain character order, so case matters: "RC" sorts before "alpha".
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::vector<std::string> build;
  // The '+' must be handled before the '-': build identifiers may contain hyphens, and in
  // "1.2.3+a-b" the hyphen would otherwise be taken for the start of a pre-release. A bare
  // trailing '+' leaves one empty identifier and is refused.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto identifiers = parse_identifiers(text.substr(plus + 1), IdentifierRule::build);
    if (!identifiers)
      return std::nullopt;
    build = std::move(*identifiers);
    text = text.substr(0, plus);
  }
  std::vector<std::string> prerelease;
  // Only the first '-' separates; later ones belong to identifiers, so "1.0.0-x-y" has the single
  // identifier "x-y".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto identifiers = parse_identifiers(text.substr(dash + 1), IdentifierRule::prerelease);
    if (!identifiers)
      return std::nullopt;
    prerelease = std::move(*identifiers);
    text = text.substr(0, dash);
  }
  auto version = parse_core(text);
  if (!version)
    return std::nullopt;
  version->prerelease = std::move(prerelease);
  version->build = std::move(build);
  return version;
}

std::string to_string(const Version& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.prerelease.empty())
    text.append("-").append(join(version.prerelease));
  if (!version.build.empty())
    text.append("+").append(join(version.build));
  return text;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (const auto order =
          std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      order != 0) {
    return order;
  }
  // A release outranks every pre-release of the same core version.
  if (a.prerelease.empty() != b.prerelease.empty()) {
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0) {
      return order;
    }
  }
  // All shared identifiers are equal, so the longer list wins: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace kiv
