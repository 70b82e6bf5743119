/*
 * Deletes temporary files left by processes that have ended, first in the home and then in each
 * perch directory of the kivery. A file qualifies by name alone: the expected prefix, a process id
 * and a '-', with that process gone. Failed removals are collected as text and returned, so one
 * stubborn file does not stop the rest.
 */
#include "kiv/tidy.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "kiv/perch.h"
#include "kiv/sentinel.h"
#include "kiv/spool.h"
#include "platform/executable.h"
#include "platform/file_io.h"
#include "platform/process_id.h"

namespace kiv {
namespace {

// The writer's process id in `name`, which must be `prefix`, digits, '-'.
std::optional<std::int64_t> writer_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix))
    return std::nullopt;
  name.remove_prefix(prefix.size());
  std::int64_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The end is tested before *end is read, as a string_view need not have a terminator. "4321-77"
  // yields 4321; "4321" and "-5-1" yield nothing, nor does a number too large for 64 bits.
  if (error != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-')
    return std::nullopt;
  return pid;
}

}  // namespace

std::vector<std::string> remove_files_of_dead_writers(const std::filesystem::path& directory,
                                                      std::string_view prefix) {
  std::vector<std::string> problems;
  std::error_code error;
  // The error_code forms do not throw: a directory that is absent or cannot be read ends the loop
  // and adds no problem.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    // A reused id merely postpones the removal.
    const auto writer = writer_of(platform::path_text(it->path().filename()), prefix);
    if (!writer || !platform::process_is_gone(*writer))
      continue;
    try {
      platform::remove_file(it->path());
    } catch (const std::system_error& error) {
      problems.push_back(error.what());
    }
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
