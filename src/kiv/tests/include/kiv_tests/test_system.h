#pragma once
// Test-only helpers whose making differs by platform: pipes, FIFOs, links,
// a process that has ended, devices that never end or are always full.
// Where a platform has no such thing the case is skipped with the reason
// (runner::skip), never passed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace kiv::testing {

/// Both ends of a pipe, neither inherited by children.
struct Pipe {
  platform::UniqueFd read_end;
  platform::UniqueFd write_end;
};

/// A new pipe that holds at least 1 MiB before a write waits. Fails the case
/// when it cannot be made.
Pipe make_pipe();

/// Makes a FIFO at `path`. Skips the case where there are none (Windows).
/// Throws std::system_error naming "mkfifo PATH".
void make_fifo(const std::filesystem::path& path);

/// Makes the symbolic link `link` to the file `target`. Skips the case
/// where this process may not make one (Windows without the privilege).
void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

/// Makes the symbolic link `link` to the directory `target`, skipping as
/// make_symlink.
void make_directory_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

/// The id of a process that has ended and been reaped (no handle to it is
/// left open). Fails the case when none can be started.
std::int64_t dead_process_id();

/// A descriptor whose input never ends (/dev/zero). Skips the case where
/// there is no such device (Windows).
platform::UniqueFd open_endless_input();

/// A wrapper command that runs a program with its stdout on a device where
/// every write fails for want of space (/dev/full). Skips the case where
/// there is none (Windows).
std::vector<std::string> full_stdout_wrapper();

/// A wrapper command that runs kiv with its stderr a pipe whose reader is
/// gone. Skips the case where that is a signal only POSIX sends (Windows).
std::vector<std::string> stderr_reader_gone_wrapper();

/// The size of an argument far longer than any message may quote, yet
/// within what the platform lets a command line hold (Windows: 32767
/// characters in all). Never fails.
std::size_t long_argument_size();

/// Skips the case where files keep fewer permission bits than POSIX modes
/// (Windows keeps only whether the owner may write).
void require_posix_permissions();

/// Hands `path` to root when this process is root; nothing otherwise.
/// Throws std::system_error naming "chown PATH".
void give_to_root(const std::filesystem::path& path);

}  // namespace kiv::testing
