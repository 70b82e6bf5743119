// Runs a program whose standard error is a pipe with no reader left, so
// that its first diagnostic meets EPIPE (and SIGPIPE, unless ignored).
//
//   stderr_reader_gone PROGRAM [ARG...]

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stderr_reader_gone PROGRAM [ARG...]\n");
    return 2;
  }
  int ends[2];
  if (::pipe(ends) != 0) {
    std::perror("stderr_reader_gone: pipe");
    return 2;
  }
  // The reader is gone before the program starts: no race with its writes.
  if (::close(ends[0]) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0 || ::close(ends[1]) != 0) {
    std::perror("stderr_reader_gone: close/dup2");
    return 2;
  }
  ::execv(argv[1], argv + 1);
  // stderr is the broken pipe now: say it on stdout.
  std::printf("stderr_reader_gone: execv %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
