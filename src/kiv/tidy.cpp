#include "kiv/tidy.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

#include "kiv/perch.h"
#include "kiv/sentinel.h"
#include "kiv/spool.h"
#include "platform/file_io.h"

namespace kiv {
namespace {

// The writer's process id in `name`, which must be `prefix`, digits, '-'.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix))
    return std::nullopt;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-')
    return std::nullopt;
  return pid;
}

// ESRCH is the only proof of death: EPERM means the process exists under
// another user, and a reused id merely postpones the removal.
bool is_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::vector<std::string> remove_files_of_dead_writers(const std::filesystem::path& directory,
                                                      std::string_view prefix) {
  std::vector<std::string> problems;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const auto writer = writer_of(it->path().filename().native(), prefix);
    if (!writer || !is_gone(*writer))
      continue;
    // unlink removes a link itself, never what it points to.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT)
      problems.push_back("unlink " + it->path().string() + ": " + std::strerror(errno));
  }
  return problems;
}

std::vector<std::string> tidy_after_dead_runs(const KivContext& context) {
  auto problems =
      remove_files_of_dead_writers(context.home, platform::atomic_write_prefix(kSentinelFileName));
  // Only a real kivery is tidied: through a link the files would be elsewhere.
  const auto kivery = look_up_kivery(kivery_path(context)).directory;
  if (!kivery)
    return problems;
  for (const auto& perch : perch_directories(*kivery)) {
    for (auto& problem : remove_files_of_dead_writers(perch, spool_staging_prefix()))
      problems.push_back(std::move(problem));
  }
  return problems;
}

}  // namespace kiv
