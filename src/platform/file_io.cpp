#include "platform/file_io.h"

#include "platform/detail/file_io_backend.h"
#include "platform/executable.h"
#include "platform/fd_io.h"
#include "platform/system_error.h"

namespace platform {

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           std::optional<mode_t> mode) {
  AtomicFile file(path);
  if (mode)
    file.set_mode(*mode);
  file.commit(bytes);
}

void touch_regular_file(const std::filesystem::path& path) {
  const UniqueFd fd = open_or_create_regular(path);
  // Without truncation an existing file's times would stay put, and a
  // watcher of the marker would miss the nudge.
  update_times(fd.get(), path);
}

FileReplacement::FileReplacement(const std::filesystem::path& target) : target_(path_text(target)) {
  detail::ReplacementTarget where = detail::replacement_target(target);
  if (where.in_place) {
    stream_ = std::move(where.in_place);
    return;
  }
  // What a killed writer left would otherwise stay for good.
  (void)remove_stale_temporaries(where.replaced);
  try {
    replacement_.emplace(where.replaced);
  } catch (const std::system_error& failure) {
    // The temporary's name means nothing to the user; the target does, and
    // a directory that refuses new files is named as the cause.
    const std::filesystem::path directory =
        where.replaced.has_parent_path() ? where.replaced.parent_path() : ".";
    if (const auto refusal = directory_write_refusal(directory))
      throw std::system_error(*refusal, "open " + target_ + ": its directory " +
                                            path_text(directory) + " is not writable");
    throw system_error("open " + target_, failure.code().value());
  }
  hard_stop_.emplace(
      [temporary = replacement_->temporary_path()] { detail::remove_at_once(temporary); });
}

void FileReplacement::commit(std::string_view bytes) {
  if (replacement_) {
    replacement_->commit(bytes);
    return;
  }
  write_all(stream_.get(), bytes, target_);
  detail::close_checked(std::move(stream_), target_);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const UniqueFd fd = detail::open_for_reading(path);
  if (!fd)
    return std::nullopt;
  try {
    return read_to_end(fd.get(), path_text(path));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::string atomic_write_prefix(std::string_view name) {
  return "." + std::string(name) + ".tmp-";
}

namespace {

// Whether `name` is a temporary's name beside a file whose temporaries start
// with `prefix` (PREFIX, digits, '-', digits).
bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix))
    return false;
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) &&
         digits(rest.substr(dash + 1));
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& target) {
  const std::string prefix = atomic_write_prefix(path_text(target.filename()));
  const std::filesystem::path directory =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    // A process id says nothing across PID namespaces; the writer's lock,
    // kept by the kernel for every namespace, does.
    if (is_temporary_name(path_text(entry->path().filename()), prefix) &&
        detail::remove_if_abandoned(entry->path()))
      ++removed;
  }
  return removed;
}

}  // namespace platform
