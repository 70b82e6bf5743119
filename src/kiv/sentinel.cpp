#include "kiv/sentinel.h"

#include <cstdio>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <random>

#include "kiv/home_file.h"
#include "platform/executable.h"
#include "platform/fd_io.h"
#include "platform/file_io.h"

namespace kiv {
namespace {

std::string hex8(unsigned value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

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

constexpr std::size_t kWriteIdLimit = 256;

std::filesystem::path write_id_path(const std::filesystem::path& sentinel) {
  return sentinel.parent_path() / kSentinelWriteIdFileName;
}

}  // namespace

SentinelReading load_sentinel(const std::filesystem::path& file) {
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
  // One member, so no order to keep: the ordered object would write the same
  // bytes and compile a second copy of the JSON library into kiv.
  nlohmann::json record;
  record["version"] = to_string(version);
  return record.dump();
}

std::string read_sentinel_write_id(const std::filesystem::path& file) {
  try {
    const auto content = platform::read_regular_file(write_id_path(file), kWriteIdLimit);
    return content ? content->bytes : std::string();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // A lost id costs only the distinction it adds to the stamp.
    return {};
  }
}

void write_sentinel(const std::filesystem::path& file, const Version& version) {
  // A rewrite keeps the permissions of the sentinel it replaces; a new one
  // gets the default.
  platform::write_file_atomically(file, sentinel_text(version), platform::regular_file_mode(file));
}

void renew_sentinel_write_id(const std::filesystem::path& file) {
  std::random_device entropy;
  std::string id;
  for (int i = 0; i < 4; ++i) id += hex8(entropy());
  // Written in place, not through a temporary: a run killed after its
  // advance leaves nothing behind that only a run with a change would tidy.
  // Every reader and writer holds the sentinel lock, so none sees it torn.
  const auto path = write_id_path(file);
  const platform::UniqueFd fd = open_or_create_own_file(path);
  platform::write_all(fd.get(), id, platform::path_text(path));
  platform::truncate_file(fd.get(), id.size(), path);
}

}  // namespace kiv
