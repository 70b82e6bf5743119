#include "kiv/sentinel.h"

#include <nlohmann/json.hpp>

namespace kiv {
namespace {

std::optional<Version> recorded_version(const std::string& text) {
  // No exceptions: malformed content is an expected state, not an error.
  const auto record = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object())
    return std::nullopt;
  const auto version = record.find("version");
  if (version == record.end() || !version->is_string())
    return std::nullopt;
  return parse_version(version->get_ref<const std::string&>());
}

}  // namespace

SentinelReading read_sentinel(const std::filesystem::path& file) {
  std::optional<platform::RegularFileContent> content;
  try {
    content = platform::read_regular_file(file, kSentinelLimit);
  } catch (const platform::InputTooLarge& error) {
    return SentinelReading{SentinelState::invalid, std::nullopt, {}, error.what()};
  }
  if (!content)
    return SentinelReading{};
  auto version = recorded_version(content->bytes);
  const auto state = version ? SentinelState::recorded : SentinelState::invalid;
  return SentinelReading{state, std::move(version), content->stamp, {}};
}

std::string sentinel_text(const Version& version) {
  nlohmann::ordered_json record;
  record["version"] = to_string(version);
  return record.dump();
}

void write_sentinel(const std::filesystem::path& file, const Version& version) {
  platform::write_file_atomically(file, sentinel_text(version));
}

}  // namespace kiv
