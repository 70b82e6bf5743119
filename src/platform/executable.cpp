/*
 * Answers questions about program files on Linux: where this process's own file is, whether a file
 * may be executed or begins as a program, and which file a command name means. find_program walks
 * PATH and asks may_execute about each regular file it meets, while program_head fetches the first
 * bytes that starts_as_program can judge. Paths and text convert with their bytes unchanged.
 */
#include "platform/executable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace platform {

std::string_view executable_suffix() {
  return "";
}

std::filesystem::path running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    throw std::system_error(error, "readlink /proc/self/exe");
  return path;
}

// access judges by the real user and group ids, not the effective ones. A searchable directory
// passes too, hence the regular file test in find_program.
bool may_execute(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> program_head(const std::filesystem::path& path) {
  // Non-blocking: a FIFO swapped in after the caller looked must not hang it.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file)
    return std::nullopt;
  // Four bytes hold the longest mark starts_as_program looks for; a shorter file gives fewer, an
  // empty one an empty string.
  char bytes[4];
  ssize_t got = -1;
  do {
    got = ::read(file.get(), bytes, sizeof bytes);
  } while (got < 0 && errno == EINTR);
  if (got < 0)
    return std::nullopt;
  return std::string(bytes, static_cast<std::size_t>(got));
}

bool starts_as_program(std::string_view head) {
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  return head.starts_with("#!") || head.starts_with(
                                       "\x7f"
                                       "ELF");
}

ProgramFormat program_format() {
  return {"no #! line, not an ELF executable", "a script needs a first line such as #!/bin/sh"};
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos)
    return std::filesystem::path(name);
  const char* search = std::getenv("PATH");
  std::string_view directories = search ? search : "";
  while (true) {
    // For "/a::/b" the entries are "/a", "" and "/b"; at the last, end is npos and substr takes
    // the rest. An unset PATH counts as one empty entry.
    const auto end = directories.find(':');
    // An empty entry is the working directory, as for execvp.
    const std::string_view directory = directories.substr(0, end);
    const auto candidate =
        std::filesystem::path(directory.empty() ? "." : directory) / std::string(name);
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && may_execute(candidate))
      return candidate;
    if (end == std::string_view::npos)
      return std::nullopt;
    directories.remove_prefix(end + 1);
  }
}

std::string path_text(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(text);
}

}  // namespace platform
