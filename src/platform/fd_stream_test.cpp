#include "platform/fd_stream.h"

#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd_io.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "runner/check.h"
#include "runner/registration.h"

namespace {

using platform::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
#ifdef _WIN32
  if (::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) != 0)
    throw platform::system_error("_pipe");
#else
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw platform::system_error("pipe2");
#endif
  return {.read = UniqueFd(fds[0]), .write = UniqueFd(fds[1])};
}

// A descriptor every write to which fails with EPIPE, as one to a pipe whose
// reader has gone. On POSIX a stream socket shut down for writing: a pipe's
// read end may linger for a moment in a child another case is spawning
// (between its fork and exec), and meanwhile the pipe accepts the write.
// Windows starts children with chosen handles only, so a pipe serves there.
UniqueFd open_writer_whose_reader_has_gone() {
#ifdef _WIN32
  Pipe pipe = make_pipe();
  return std::move(pipe.write);
#else
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    throw platform::system_error("socketpair");
  UniqueFd writer(fds[0]);
  const UniqueFd reader(fds[1]);
  if (::shutdown(writer.get(), SHUT_WR) != 0)
    throw platform::system_error("shutdown");
  return writer;
#endif
}

// A device that refuses every write for want of space, where there is one.
UniqueFd open_full_device() {
#ifdef _WIN32
  return UniqueFd();
#else
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full)
    throw platform::system_error("open /dev/full");
  return full;
#endif
}

UNIT_TEST(an_output_buffer_writes_everything_when_flushed) {
  Pipe pipe = make_pipe();
  platform::FdOutputBuffer buffer(pipe.write.get());
  std::ostream out(&buffer);
  // More than the buffer holds, so that it is written in several parts.
  const std::string text(20000, 'x');
  out << text << "end\n";
  out.flush();
  CHECK_MSG(out.good(), "the stream stays good");
  CHECK_EQ(buffer.error(), 0, "no error");
  // The reader sees end of file once the write end is closed; read_to_end would wait for more
  // otherwise.
  pipe.write.reset();
  CHECK_EQ(platform::read_to_end(pipe.read.get(), "pipe"), text + "end\n", "every byte arrives");
}

UNIT_TEST(an_output_buffer_remembers_why_a_write_failed) {
  struct Row {
    std::string_view what;
    int expected;
  };
  std::vector<Row> rows{
      {"a writer whose reader has gone", EPIPE},
      {"a descriptor closed at start", EBADF},
  };
  if (open_full_device())
    rows.push_back({"/dev/full", ENOSPC});  // Windows has no such device
  // The runner ignores SIGPIPE, so a write to a closed pipe fails with EPIPE.
  for (const Row& row : rows) {
    Pipe pipe = make_pipe();
    const UniqueFd full = row.expected == ENOSPC ? open_full_device() : UniqueFd();
    const UniqueFd gone = row.expected == EPIPE ? open_writer_whose_reader_has_gone() : UniqueFd();
    std::optional<platform::FdOutputBuffer> buffer;
    if (row.expected == EPIPE) {
      buffer.emplace(gone.get());
    } else if (row.expected == ENOSPC) {
      buffer.emplace(full.get());
    } else {
      buffer.emplace(pipe.write.get(), EBADF);
    }
    std::ostream out(&*buffer);
    out << "report\n";
    out.flush();
    CHECK_MSG(out.bad(), "the stream goes bad for {}", row.what);
    CHECK_EQ(buffer->error(), row.expected, "the error for {}", row.what);
    out.clear();
    out << "more\n";
    out.flush();
    CHECK_EQ(buffer->error(), row.expected, "the first error stays for {}", row.what);
    if (row.expected == EBADF) {
      pipe.write.reset();
      CHECK_EQ(platform::read_to_end(pipe.read.get(), "pipe"), "",
               "nothing reaches the descriptor");
    }
  }
}

}  // namespace
