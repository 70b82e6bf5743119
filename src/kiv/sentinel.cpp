#include "kiv/sentinel.h"

#include <nlohmann/json.hpp>

#include "platform/file_io.h"

namespace kiv {

std::optional<Version> read_sentinel(const std::filesystem::path& file) {
  const auto text = platform::read_file(file);
  if (!text)
    return std::nullopt;
  // No exceptions: malformed content is an expected state, not an error.
  const auto record = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object())
    return std::nullopt;
  const auto version = record.find("version");
  if (version == record.end() || !version->is_string())
    return std::nullopt;
  return parse_version(version->get_ref<const std::string&>());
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
