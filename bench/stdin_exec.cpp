// Runs a program with a file on its standard input, for timing programs that
// read stdin under `hyperfine -N`, which gives every command /dev/null.
//
//   stdin_exec FILE [NAME=VALUE...] PROGRAM [ARG...]
//
// Opens FILE as fd 0, sets each NAME=VALUE in the environment, then
// replaces itself with PROGRAM (a path; no PATH search). It is linked
// statically: bench/run.sh subtracts its cost by timing it with /bin/true,
// and an exec from a statically linked process adds the least to what is
// timed after it.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace {

constexpr int kFailure = 127;  // like a shell that cannot run the command

// Reports "stdin_exec: WHAT: REASON" on stderr and gives the failure status.
int fail(std::string_view what, int error) {
  std::string message = "stdin_exec: ";
  message.append(what).append(": ").append(std::strerror(error)).append("\n");
  // Nothing more can be done if stderr itself fails.
  (void)::write(STDERR_FILENO, message.data(), message.size());
  return kFailure;
}

// Puts `path` on fd 0; returns the failure status, or 0 on success.
int redirect_stdin(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) {
    return fail(std::string("open ") + path, errno);
  }
  if (fd == STDIN_FILENO) {
    return 0;
  }
  const bool moved = ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
  const int dup_error = errno;
  if (::close(fd) != 0 && moved) {
    return fail("close", errno);
  }
  return moved ? 0 : fail("dup2", dup_error);
}

// True when `arg` has the NAME=VALUE form of an environment assignment.
bool is_assignment(std::string_view arg) {
  const auto equals = arg.find('=');
  return equals != std::string_view::npos && equals > 0 && arg.find('/') > equals;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 3) {
    constexpr std::string_view kUsage = "usage: stdin_exec FILE [NAME=VALUE...] PROGRAM [ARG...]\n";
    (void)::write(STDERR_FILENO, kUsage.data(), kUsage.size());
    return 2;
  }
  if (const int status = redirect_stdin(args[1])) {
    return status;
  }
  std::size_t program = 2;
  for (; program < args.size() && is_assignment(args[program]); ++program) {
    if (::putenv(args[program]) != 0) {
      return fail("putenv", errno);
    }
  }
  if (program == args.size()) {
    return fail("no program to run", EINVAL);
  }
  ::execv(args[program], &args[program]);
  return fail(std::string("execv ") + args[program], errno);
}
