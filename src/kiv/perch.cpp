#include "kiv/perch.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "platform/file_io.h"

namespace kiv {
namespace {

// Listing errors end the scan quietly: an unlistable kivery holds no perch
// that kiv could deliver to.
std::vector<std::filesystem::path> perch_directories(const std::filesystem::path& kivery) {
  std::vector<std::filesystem::path> directories;
  std::error_code error;
  for (std::filesystem::directory_iterator it(kivery, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind_error;
    if (it->is_directory(kind_error))
      directories.push_back(it->path());
  }
  std::sort(directories.begin(), directories.end());
  return directories;
}

std::optional<Perch> read_perch(const std::filesystem::path& directory,
                                std::string_view session_id) {
  const auto text = platform::read_file(directory / kPerchDescriptorName);
  if (!text)
    return std::nullopt;
  const auto descriptor = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!descriptor.is_object())
    return std::nullopt;
  const auto session = descriptor.find("session_id");
  if (session == descriptor.end() || !session->is_string() ||
      session->get_ref<const std::string&>() != session_id) {
    return std::nullopt;
  }
  const auto mode = descriptor.find("mode");
  return Perch{directory.filename().string(), directory,
               mode != descriptor.end() && mode->is_string() ? mode->get<std::string>() : ""};
}

}  // namespace

std::optional<Perch> find_session_perch(const std::filesystem::path& kivery,
                                        std::string_view session_id) {
  if (session_id.empty())
    return std::nullopt;
  for (const auto& directory : perch_directories(kivery)) {
    if (auto perch = read_perch(directory, session_id))
      return perch;
  }
  return std::nullopt;
}

}  // namespace kiv
