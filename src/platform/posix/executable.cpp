/*
 * Finds a program by name the way exec's PATH search would, reads the first bytes of files, and
 * works out why a program might not start. The diagnosis goes from the mount to the file's head,
 * then branches into an ELF comparison with this process's own executable or a look at the #!
 * interpreter. It is best effort: whatever cannot be read or judged yields a default
 * ProgramObstacle, not an error. There is no shared state, so the functions can be called in any
 * order.
 */
#include "platform/executable.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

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

// X_OK also holds for a directory that may be searched, so find_program checks for a regular file
// as well.
bool may_execute(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> program_head(const std::filesystem::path& path, std::size_t bytes) {
  // Non-blocking: a FIFO swapped in after the caller looked must not hang it.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file)
    return std::nullopt;
  // One read fills at most `bytes`; a shorter file gives a shorter string, and an empty file an
  // empty string rather than nullopt.
  std::string head(bytes, '\0');
  ssize_t got = -1;
  do {
    got = ::read(file.get(), head.data(), head.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0)
    return std::nullopt;
  head.resize(static_cast<std::size_t>(got));
  return head;
}

bool starts_as_program(std::string_view head) {
  // The literal is split because a hex escape takes every hex digit after it, and the E of ELF is
  // one.
  return head.starts_with("#!") || head.starts_with(
                                       "\x7f"
                                       "ELF");
}

ProgramFormat program_format() {
  return ProgramFormat::elf_or_script;
}

namespace {

// The search path exec uses when PATH is unset (confstr's _CS_PATH).
std::string system_default_path() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0)
    return "/bin:/usr/bin";
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  // confstr counts the terminating null in its size, which the string must not keep.
  path.resize(size - 1);
  return path;
}

// An ELF header's class, byte order and machine: what must match this
// system's for exec to start it.
constexpr std::size_t kElfIdentityEnd = 20;

std::string elf_identity(std::string_view head) {
  return std::string(head.substr(4, 2)) + std::string(head.substr(18, 2));
}

// An obstacle of `kind` concerning `detail`.
ProgramObstacle obstacle(StartObstacle kind, std::string detail = {}) {
  ProgramObstacle found;
  found.kind = kind;
  found.detail = std::move(detail);
  return found;
}

// The machine an ELF identity names.
ElfMachine machine_of(std::string_view identity) {
  // For the identity bytes 2, 1, 0x3E, 0 the order is little-endian, so the machine is 0x3E | 0 <<
  // 8 = 62, and class 2 makes it wide.
  const bool little = identity[1] == 1;
  const auto low = static_cast<unsigned char>(identity[little ? 2 : 3]);
  const auto high = static_cast<unsigned char>(identity[little ? 3 : 2]);
  return {.machine = static_cast<unsigned>(low | (high << 8)), .wide = identity[0] == 2};
}

ProgramObstacle elf_obstacle(std::string_view head) {
  std::string own;
  try {
    own = program_head(running_executable(), kElfIdentityEnd).value_or("");
  } catch (const std::system_error&) {
    return {};
  }
  // The sizes are tested first: substr(18, 2) throws on a head shorter than 18 bytes.
  if (own.size() < kElfIdentityEnd || head.size() < kElfIdentityEnd ||
      elf_identity(own) == elf_identity(head))
    return {};
  ProgramObstacle foreign = obstacle(StartObstacle::foreign_machine);
  foreign.file_machine = machine_of(elf_identity(head));
  foreign.own_machine = machine_of(elf_identity(own));
  return foreign;
}

ProgramObstacle interpreter_obstacle(std::string_view head) {
  const std::size_t end = head.find('\n');
  if (end == std::string_view::npos)
    return {};  // a line longer than was read: exec judges it
  const std::string_view line = head.substr(2, end - 2);
  // Checked before the lookup, since the carriage return would otherwise count as part of the
  // interpreter's name or argument.
  if (line.ends_with('\r'))
    return obstacle(StartObstacle::interpreter_line_cr,
                    std::string(line.substr(0, line.size() - 1)));
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos)
    return {};
  // From "#!/bin/sh -e" this takes "/bin/sh"; with no blank after the name the count is huge and
  // substr stops at the line's end.
  const std::string interpreter(line.substr(start, line.find_first_of(" \t", start) - start));
  std::error_code error;
  if (!std::filesystem::exists(interpreter, error) && !error)
    return obstacle(StartObstacle::missing_interpreter, interpreter);
  return {};
}

}  // namespace

ProgramObstacle program_obstacle(const std::filesystem::path& path) {
  struct statvfs mount;
  if (::statvfs(path.c_str(), &mount) == 0 && (mount.f_flag & ST_NOEXEC) != 0)
    return obstacle(StartObstacle::no_exec_mount);
  // A #! line may be as long as the kernel reads of it.
  constexpr std::size_t kHeadBytes = 256;
  const auto head = program_head(path, kHeadBytes);
  if (!head)
    return {};
  if (head->starts_with("\x7f"
                        "ELF"))
    return elf_obstacle(*head);
  if (head->starts_with("#!"))
    return interpreter_obstacle(*head);
  return {};
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  // A name with a slash bypasses the search and is returned unchecked, so a result does not prove
  // that the file exists.
  if (name.find('/') != std::string_view::npos)
    return std::filesystem::path(name);
  // Without PATH, exec searches the system's default path; so does this.
  const char* search = std::getenv("PATH");
  const std::string searched = search != nullptr ? std::string(search) : system_default_path();
  // A view into `searched`, which must outlive the loop.
  std::string_view directories = searched;
  while (true) {
    const auto end = directories.find(':');
    // An empty entry is the working directory, as for execvp.
    const std::string_view directory = directories.substr(0, end);
    const auto candidate =
        std::filesystem::path(directory.empty() ? "." : directory) / std::string(name);
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && may_execute(candidate))
      return candidate;
    // Tested after the candidate, so the last entry is tried too; "/a:" gives "/a" and then an
    // empty entry.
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
