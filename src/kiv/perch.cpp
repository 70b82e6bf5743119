#include "kiv/perch.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/file_io.h"

namespace kiv {
namespace {

// Reads one descriptor: none when it is missing or does not belong to the
// session. Throws what the read throws.
std::optional<Perch> read_perch(const std::filesystem::path& directory,
                                std::string_view session_id) {
  const auto content =
      platform::read_regular_file(directory / kPerchDescriptorName, kPerchDescriptorLimit);
  if (!content)
    return std::nullopt;
  const auto descriptor =
      nlohmann::json::parse(content->bytes, nullptr, /*allow_exceptions=*/false);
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

// Listing errors end the scan quietly: an unlistable kivery holds no perch
// that kiv could deliver to. Links are left out because a perch reached
// through one would have kiv write outside its home.
std::vector<std::filesystem::path> perch_directories(const std::filesystem::path& kivery) {
  std::vector<std::filesystem::path> directories;
  std::error_code error;
  for (std::filesystem::directory_iterator it(kivery, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind_error;
    if (it->symlink_status(kind_error).type() == std::filesystem::file_type::directory)
      directories.push_back(it->path());
  }
  std::sort(directories.begin(), directories.end());
  return directories;
}

PerchSearch find_session_perch(const std::filesystem::path& kivery, std::string_view session_id) {
  PerchSearch search;
  if (session_id.empty())
    return search;
  // The spool is opened without following any link, so the perch's path
  // must hold none that the user chose for the home itself.
  std::error_code error;
  const auto real_kivery = std::filesystem::canonical(kivery, error);
  if (error)
    return search;
  for (const auto& directory : perch_directories(real_kivery)) {
    try {
      if ((search.perch = read_perch(directory, session_id)))
        break;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& failure) {
      search.problems.push_back("perch " + directory.filename().string() +
                                " skipped: " + failure.what());
    }
  }
  return search;
}

}  // namespace kiv
