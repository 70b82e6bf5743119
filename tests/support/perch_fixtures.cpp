#include "support/perch_fixtures.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/process_id.h"

namespace suite {
namespace {

// The same fixed start time in every descriptor: fixtures must not depend on the clock.
constexpr std::string_view kStarted = "2026-05-17 00:00:00 PDT";

void lay_out_perch(const std::filesystem::path& home, std::string_view id, const PerchRole& role) {
  const auto dir = perch_dir(home, id);
  std::filesystem::create_directories(dir);
  platform::write_file(dir / "ready", "");
  // Both pids name this process: it stays alive for as long as the case runs.
  const auto pid = static_cast<unsigned>(platform::current_process_id());
  platform::write_file(dir / "info.json", perch_descriptor(id, role, pid));
}

}  // namespace

std::string perch_descriptor(std::string_view id, const PerchRole& role, unsigned pid) {
  nlohmann::ordered_json descriptor;
  descriptor["kiv_id"] = id;
  descriptor["started"] = kStarted;
  descriptor["pid"] = pid;
  descriptor["parent_pid"] = pid;
  descriptor["mode"] = role.mode;
  descriptor["session_id"] = role.session_id;
  descriptor["state"] = role.state;
  descriptor["project_history"] = nlohmann::ordered_json::array();
  return descriptor.dump();
}

std::filesystem::path perch_dir(const std::filesystem::path& home, std::string_view id) {
  return home / "kivery" / id;
}

void make_perch(const std::filesystem::path& home, std::string_view id) {
  lay_out_perch(home, id, kListenPerch);
}

void make_live_perch(const std::filesystem::path& home, std::string_view id) {
  lay_out_perch(home, id, kLivePerch);
  lay_out_perch(home, fmt::format("{}-psyche", id), kPsychePerch);
}

std::vector<std::filesystem::path> perch_dirs_in(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> dirs;
  std::error_code error;
  std::filesystem::directory_iterator entries(home / "kivery", error);
  if (error)
    return dirs;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    if (error)
      break;
    std::error_code unreadable;
    if (std::filesystem::is_directory(entries->path(), unreadable))
      dirs.push_back(entries->path());
  }
  return dirs;
}

}  // namespace suite
