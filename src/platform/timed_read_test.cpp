// TimedInput: a pipe (on Windows read by a thread of its own) gives every
// byte and its end whenever the end comes: before the first read, while a
// read waits, or after reads that gave up.

#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/executable.h"
#include "platform/fd_io.h"
#include "platform/file_io.h"
#include "platform/temp_dir.h"
#include "platform/timed_read.h"
#include "platform/unique_fd.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/removal_words.h"

namespace {

using platform::TimedInput;
using platform::UniqueFd;

// Never reached by input that is on its way.
constexpr std::chrono::seconds kAmpleWait{30};
struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};

#ifdef _WIN32

// A pipe smaller than the larger payloads, so their writer waits for reads.
constexpr unsigned kPipeBytes = 4096;

PipeEnds make_pipe() {
  int ends[2];
  CHECK_MSG(::_pipe(ends, kPipeBytes, _O_BINARY | _O_NOINHERIT) == 0, "_pipe: errno {}", errno);
  return {.read_end = UniqueFd(ends[0]), .write_end = UniqueFd(ends[1])};
}

const std::filesystem::path kNullDevice = L"NUL";

UniqueFd open_for_reading(const std::filesystem::path& path) {
  return UniqueFd(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY));
}

#else

// A POSIX pipe holds 64 KiB or less, smaller than the larger payloads.
PipeEnds make_pipe() {
  int ends[2];
  CHECK_MSG(::pipe(ends) == 0, "pipe: errno {}", errno);
  return {.read_end = UniqueFd(ends[0]), .write_end = UniqueFd(ends[1])};
}

const std::filesystem::path kNullDevice = "/dev/null";

UniqueFd open_for_reading(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

#endif

// Writes a payload into a pipe and closes it, on a thread of its own, once
// released. Released and joined when destroyed, also when a check failed.
class PipeWriter {
 public:
  PipeWriter(UniqueFd write_end, std::string payload)
      : thread_([this, end = std::move(write_end), payload = std::move(payload)]() mutable {
          {
            // A condition variable, not std::latch: MinGW's atomic waits
            // have been seen to miss a wake-up.
            std::unique_lock lock(mutex_);
            go_.wait(lock, [&] { return released_; });
          }
          try {
            platform::write_all(end.get(), payload, "pipe");
          } catch (const std::system_error& error) {
            failure_ = error.what();
          }
          end.reset();
        }) {}
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter() { release(); }

  /// Lets the thread write. Never fails.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    go_.notify_one();
  }

  /// Releases the thread and waits for it (at once when it was waited for
  /// before); what failed, empty when nothing.
  std::string finish() {
    release();
    if (thread_.joinable())
      thread_.join();
    return failure_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable go_;
  bool released_ = false;
  std::string failure_;
  std::jthread thread_;  // last: starts once the rest exists
};

// Reads `input` to its end, at most `piece` bytes a read.
std::string read_to_end(TimedInput& input, std::size_t piece) {
  std::string content;
  std::vector<char> buffer(piece);
  for (;;) {
    const auto n = input.read_within(buffer, kAmpleWait);
    CHECK_MSG(n.has_value(), "input on its way not read within {} s", kAmpleWait.count());
    if (*n == 0)
      return content;
    content.append(buffer.data(), *n);
  }
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

enum class WhenEnded { before_the_first_read, while_a_read_waits, after_reads_gave_up };

struct EndCase {
  std::string_view name;
  WhenEnded when;
  std::string payload;
};

UNIT_TEST(timed_input_gives_every_byte_and_the_end_whenever_the_pipe_ends) {
  const std::string payload = "{\"session_id\":\"test-session\"}";
  const std::string large = pattern(3 << 20);
  const std::vector<EndCase> cases = {
      {"empty, ended before the first read", WhenEnded::before_the_first_read, ""},
      {"ended before the first read", WhenEnded::before_the_first_read, payload},
      {"ended while a read waits", WhenEnded::while_a_read_waits, payload},
      {"3 MiB ended while reads wait", WhenEnded::while_a_read_waits, large},
      {"ended after reads gave up", WhenEnded::after_reads_gave_up, payload},
      {"3 MiB after reads gave up", WhenEnded::after_reads_gave_up, large},
  };
  for (const auto& c : cases) {
    auto pipe = make_pipe();
    PipeWriter writer(std::move(pipe.write_end), c.payload);
    // Closed before the writer is joined, so a writer left waiting on a full
    // pipe by a failed check meets a broken pipe instead.
    const UniqueFd read_end = std::move(pipe.read_end);
    TimedInput input(read_end.get(), "pipe");
    if (c.when == WhenEnded::before_the_first_read) {
      CHECK_EQ(writer.finish(), std::string(), "{}: writer", c.name);
    } else if (c.when == WhenEnded::after_reads_gave_up) {
      // Nothing is written until released: these waits can only give up.
      std::vector<char> buffer(64);
      CHECK_MSG(!input.read_within(buffer, std::chrono::milliseconds(0)), "{}: a byte", c.name);
      CHECK_MSG(!input.read_within(buffer, std::chrono::milliseconds(20)), "{}: a byte", c.name);
    }
    writer.release();
    const std::string read = read_to_end(input, 4093);
    CHECK_EQ(read.size(), c.payload.size(), "{}: bytes read", c.name);
    CHECK_MSG(read == c.payload, "{}: the bytes arrive unchanged and in order", c.name);
    std::vector<char> buffer(1);
    CHECK_EQ(input.read_within(buffer, std::chrono::milliseconds(0)), std::optional<std::size_t>(0),
             "{}: the end is seen again", c.name);
    CHECK_EQ(writer.finish(), std::string(), "{}: writer", c.name);
  }
}

UNIT_TEST(timed_input_keeps_bytes_that_came_after_a_wait_gave_up) {
  auto pipe = make_pipe();
  TimedInput input(pipe.read_end.get(), "pipe");
  std::vector<char> buffer(64);
  CHECK_MSG(!input.read_within(buffer, std::chrono::milliseconds(0)), "nothing written yet");
  platform::write_all(pipe.write_end.get(), "first", "pipe");
  const auto first = input.read_within(buffer, kAmpleWait);
  CHECK_EQ(std::string(buffer.data(), first.value_or(0)), std::string("first"), "first bytes");
  // The writer stays: the wait gives up, and what comes next is kept.
  CHECK_MSG(!input.read_within(buffer, std::chrono::milliseconds(20)), "no byte after 'first'");
  platform::write_all(pipe.write_end.get(), "second", "pipe");
  pipe.write_end.reset();
  CHECK_EQ(read_to_end(input, 64), std::string("second"), "bytes after the wait that gave up");
}

UNIT_TEST(timed_input_given_up_leaves_the_next_pipe_alone) {
  {
    // Ended, never read to its end, then closed: its number is free again.
    auto pipe = make_pipe();
    const TimedInput input(pipe.read_end.get(), "pipe");
    platform::write_all(pipe.write_end.get(), "stale", "pipe");
  }
  auto pipe = make_pipe();
  PipeWriter writer(std::move(pipe.write_end), "fresh");
  const UniqueFd read_end = std::move(pipe.read_end);
  TimedInput input(read_end.get(), "pipe");
  writer.release();
  CHECK_EQ(read_to_end(input, 64), std::string("fresh"), "the new pipe's own bytes");
  CHECK_EQ(writer.finish(), std::string(), "writer");
}

UNIT_TEST(timed_input_reads_a_file_and_the_null_device_at_once) {
  const platform::TempDir dir = testkit::temp_dir("vc-timed-input-");
  platform::write_file(dir.path() / "payload", "from a file\r\n\x1A");
  struct FileCase {
    std::filesystem::path path;
    std::string expected;
  };
  const std::vector<FileCase> cases = {{dir.path() / "payload", "from a file\r\n\x1A"},
                                       {kNullDevice, ""}};
  for (const auto& c : cases) {
    const UniqueFd fd = open_for_reading(c.path);
    CHECK_MSG(static_cast<bool>(fd), "open {}: errno {}", platform::path_text(c.path), errno);
    TimedInput input(fd.get(), "file");
    CHECK_EQ(read_to_end(input, 4), c.expected, "content of {}", platform::path_text(c.path));
  }
}

UNIT_TEST(timed_input_of_a_descriptor_not_open_names_the_read) {
  try {
    const TimedInput input(-1, "stdin");
  } catch (const std::system_error& error) {
    CHECK_MSG(std::string_view(error.what()).starts_with("read stdin"), "got: {}", error.what());
    return;
  }
  runner::fail("a descriptor not open must be refused");
}

}  // namespace
