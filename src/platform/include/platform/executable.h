#pragma once
// Programs on this system: what their files are called and begin with, where
// this program's own file is, and finding a command on PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// The suffix this system's executables carry: ".exe" on Windows, empty on
/// Linux. Never fails.
std::string_view executable_suffix();

/// The file this process was started from. Throws std::system_error naming
/// the call ("readlink /proc/self/exe: ...", "GetModuleFileNameW: ...").
std::filesystem::path running_executable();

/// Whether this user may execute `path` (its execute permission); true on
/// Windows, which has none and lets the file's format decide. False when
/// the check cannot be made.
bool may_execute(const std::filesystem::path& path);

/// The first `bytes` bytes of `path` (fewer for a shorter file; four tell
/// whether it begins as a program); none when it cannot be opened or read.
/// Never blocks on a FIFO.
std::optional<std::string> program_head(const std::filesystem::path& path, std::size_t bytes = 4);

/// The kind of file this system starts directly.
enum class ProgramFormat {
  elf_or_script,       ///< an ELF executable, or a script with a "#!" line (POSIX)
  windows_executable,  ///< a Windows executable, with an "MZ" header
};

/// Whether `head` (program_head) begins a program this system starts
/// directly: an ELF header or a "#!" line on Linux, an "MZ" header on
/// Windows. Never fails.
bool starts_as_program(std::string_view head);

/// This system's ProgramFormat. Never fails.
ProgramFormat program_format();

/// What keeps a file that begins as a program from starting here.
enum class StartObstacle {
  none,
  no_exec_mount,        ///< its file system is mounted noexec
  foreign_machine,      ///< an executable for another machine (exec's ENOEXEC)
  missing_interpreter,  ///< its #! line names an interpreter that does not exist
  interpreter_line_cr,  ///< its #! line ends in CR (a CR LF line end)
};

/// The machine an ELF executable is built for, as its header says.
struct ElfMachine {
  unsigned machine = 0;  ///< e_machine: 3 x86, 40 ARM, 62 x86-64, 183 AArch64, 243 RISC-V, ...
  bool wide = false;     ///< 64-bit (ELFCLASS64), else 32-bit
};

/// An obstacle and what it concerns.
struct ProgramObstacle {
  StartObstacle kind = StartObstacle::none;
  /// The interpreter named (missing_interpreter), or the #! line without its
  /// CR (interpreter_line_cr); empty otherwise.
  std::string detail;
  ElfMachine file_machine;  ///< foreign_machine: what the file is built for
  ElfMachine own_machine;   ///< foreign_machine: what this system runs
};

/// What would keep `path`, a file that may be executed, from starting, found
/// before trying: a noexec mount, another machine's executable, a #! line
/// naming a missing interpreter or ending in CR. What cannot be examined
/// counts as no obstacle. Never throws but for lack of memory.
ProgramObstacle program_obstacle(const std::filesystem::path& path);

/// `name` as the program a command line names: itself when it holds a
/// directory separator, else the first match in PATH's directories that is a
/// regular file this user may execute (on Windows also NAME.exe). None when
/// nothing matches. Never throws but for lack of memory.
std::optional<std::filesystem::path> find_program(std::string_view name);

/// `path` as UTF-8 text in this system's form, as a child process is given
/// it. Throws std::system_error for a path that is not valid text on Windows
/// (an unpaired surrogate).
std::string path_text(const std::filesystem::path& path);

/// `text` (UTF-8) as a path. Throws std::system_error for text that is not
/// valid UTF-8 on Windows.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace platform
