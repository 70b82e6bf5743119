#include "kiv/perch.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/executable.h"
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
  return Perch{
      .id = platform::path_text(directory.filename()),
      .directory = directory,
      .mode = mode != descriptor.end() && mode->is_string() ? mode->get<std::string>() : ""};
}

// What a listing of kivery holds: real directories and links, in name order.
struct KiveryEntries {
  std::vector<std::filesystem::path> directories;
  std::vector<std::filesystem::path> links;
};

// Listing errors end the scan quietly: an unlistable kivery holds no perch
// that kiv could deliver to.
KiveryEntries list_kivery(const std::filesystem::path& kivery) {
  KiveryEntries entries;
  std::error_code error;
  for (std::filesystem::directory_iterator it(kivery, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind_error;
    const auto kind = it->symlink_status(kind_error).type();
    if (kind == std::filesystem::file_type::directory)
      entries.directories.push_back(it->path());
    else if (kind == std::filesystem::file_type::symlink)
      entries.links.push_back(it->path());
  }
  std::sort(entries.directories.begin(), entries.directories.end());
  std::sort(entries.links.begin(), entries.links.end());
  return entries;
}

}  // namespace

KiveryLookup look_up_kivery(const std::filesystem::path& kivery) {
  std::error_code error;
  // The spool is opened without following any link, so the path must hold
  // none of the links the user chose for the home itself.
  const auto home = std::filesystem::canonical(kivery.parent_path(), error);
  if (error)
    return {};
  const auto real_kivery = home / kivery.filename();
  const auto kind = std::filesystem::symlink_status(real_kivery, error).type();
  if (kind == std::filesystem::file_type::not_found || error)
    return {};
  if (kind == std::filesystem::file_type::symlink)
    return {std::nullopt, platform::path_text(real_kivery) + " is a symbolic link, not followed"};
  if (kind != std::filesystem::file_type::directory)
    return {std::nullopt, platform::path_text(real_kivery) + " is not a directory"};
  return {real_kivery, {}};
}

std::vector<std::filesystem::path> perch_directories(const std::filesystem::path& kivery) {
  return list_kivery(kivery).directories;
}

PerchSearch find_session_perch(const std::filesystem::path& kivery, std::string_view session_id) {
  PerchSearch search;
  if (session_id.empty())
    return search;
  const auto lookup = look_up_kivery(kivery);
  if (!lookup.problem.empty())
    search.problems.push_back(lookup.problem + "; no perch is used");
  if (!lookup.directory)
    return search;
  const auto entries = list_kivery(*lookup.directory);
  for (const auto& directory : entries.directories) {
    try {
      if ((search.perch = read_perch(directory, session_id)))
        return search;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& failure) {
      search.problems.push_back("perch " + platform::path_text(directory.filename()) +
                                " skipped: " + failure.what());
    }
  }
  // A perch reached through a link would have kiv write outside its home;
  // when no real perch matched, the link may be the session's own.
  for (const auto& link : entries.links) {
    search.problems.push_back("perch " + platform::path_text(link.filename()) + " skipped: " +
                              platform::path_text(link) + " is a symbolic link, not followed");
  }
  return search;
}

}  // namespace kiv
