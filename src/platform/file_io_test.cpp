/*
 * Checks the platform library's file reading, writing, touching, replacing and sweeping on real
 * files, links and FIFOs, each case in a scratch directory of its own. Cases lay out their hazards
 * first, call the library, then compare the bytes, the error text and often the names left in the
 * directory, since a stray temporary shows only there. Errors are turned into strings, so that
 * tables of rows can hold a result and a refusal side by side. Reads and touches that could block
 * on a FIFO run under a watchdog thread that opens the FIFO after a long wait, so they fail
 * instead of hanging. Cases that need POSIX files are skipped on Windows with a reason.
 */
#include "platform/file_io.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "platform/executable.h"
#include "platform/file_lock.h"
#include "platform/process_id.h"
#include "runner/check.h"
#include "runner/registration.h"
#include "testkit/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::read_file;

#ifdef _WIN32
// A constant rather than a macro, so the branches it guards are compiled on both platforms. Calls
// that Windows lacks altogether, such as mkfifo, still need the preprocessor.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The names in `dir`, so a test can tell that no temporary was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  // Directory iteration has no set order, so callers compare the count or a list of one name,
  // never a longer list.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(platform::path_text(entry.path().filename()));
  return names;
}

// Makes the symbolic link `link` to `target`. MinGW's runtime has no call
// for it: the case is skipped there, saying so; elsewhere a failure throws.
void make_symlink(const fs::path& target, const fs::path& link) {
  // The overload with an error code does not throw, which leaves the choice between skipping and
  // failing to the lines below. runner::skip does not return, so the second check sees an error
  // only off Windows.
  std::error_code error;
  fs::create_symlink(target, link, error);
  if (error && kWindows)
    runner::skip("needs symbolic links, which cannot be made here: " + error.message());
  if (error)
    throw std::system_error(error, "create_symlink " + platform::path_text(link));
}

// Runs `write` and returns the text of the std::system_error it throws.
template <typename Write>
std::string system_error_of(Write write) {
  // Only std::system_error is turned into text. Another type, such as NotRegularFile, passes
  // through to the caller, and a call that succeeds gives a text that no expected message matches.
  try {
    write();
  } catch (const std::system_error& error) {
    return error.what();
  }
  return "(no error)";
}

UNIT_TEST(file_io_write_then_read_gives_the_exact_bytes) {
  const auto dir = testkit::scratch_dir();
  const auto path = dir / "data";
  // The explicit length carries the string past its embedded null, where construction from the
  // bare literal would stop after 6 bytes. The CR LF pair, the null and 0xFF would each show up a
  // text-mode translation.
  const std::string bytes("line\r\n\0\xFF no trailing line feed", 29);
  platform::write_file(path, bytes);
  CHECK_EQ(read_file(path), std::optional<std::string>(bytes), "bytes read back");
  // Writing nothing must still cut off the earlier bytes, and the result must be an empty string,
  // not the none that stands for an unreadable file.
  platform::write_file(path, "");
  CHECK_EQ(read_file(path), std::optional<std::string>(""), "an empty file reads as empty");
}

UNIT_TEST(file_io_write_replaces_a_longer_file_whole) {
  const auto dir = testkit::scratch_dir();
  for (const bool atomically : {false, true}) {
    const auto path = dir / (atomically ? "atomic" : "plain");
    // The old content is far longer than the new: a writer that did not truncate would leave "new"
    // followed by 997 old bytes.
    platform::write_file(path, std::string(1000, 'o'));
    if (atomically) {
      platform::write_file_atomically(path, "new");
    } else {
      platform::write_file(path, "new");
    }
    CHECK_EQ(read_file(path), std::optional<std::string>("new"), "atomically: {}", atomically);
  }
  CHECK_EQ(names_in(dir.path()).size(), std::size_t{2}, "no temporary file stays beside them");
}

UNIT_TEST(file_io_write_into_a_missing_directory_names_the_call_and_path) {
  const auto dir = testkit::scratch_dir();
  const auto path = dir / "missing" / "file";
  // rfind with position 0 gives 0 only when the text starts with the prefix. The system's own
  // reason after it is left unchecked, as its wording differs by platform.
  CHECK_EQ(system_error_of([&] {
             platform::write_file(path, "x");
           }).rfind("open " + platform::path_text(path) + ": ", 0),
           std::size_t{0}, "write_file error names open and the path");
  const std::string atomic = system_error_of([&] { platform::write_file_atomically(path, "x"); });
  // A temporary's name starts with a dot and ends in numbers the test cannot foresee, so the
  // expected text stops right after that dot: "open .../missing/.".
  CHECK_MSG(atomic.starts_with("open " + platform::path_text(dir / "missing" / ".")),
            "write_file_atomically error names open and the temporary beside the path: {}", atomic);
  CHECK_MSG(names_in(dir.path()).empty(), "a failed write leaves nothing behind");
}

UNIT_TEST(file_io_read_of_missing_or_unreadable_paths_is_none) {
  const auto dir = testkit::scratch_dir();
  fs::create_directory(dir / "a_directory");
  make_symlink(dir / "nowhere", dir / "dangling");
  // The three names fail in different ways: nothing there, a link to nothing, and a directory,
  // which a POSIX open for reading accepts so that only the read fails.
  for (const char* name : {"absent", "a_directory", "dangling"}) {
    CHECK_EQ(read_file(dir / name), std::optional<std::string>(), "reading {}", name);
  }
}

UNIT_TEST(file_io_path_exists_follows_links) {
  const auto dir = testkit::scratch_dir();
  platform::write_file(dir / "file", "");
  fs::create_directory(dir / "sub");
  make_symlink(dir / "file", dir / "link_to_file");
  make_symlink(dir / "nowhere", dir / "dangling");
  struct Row {
    const char* name;
    bool exists;
  };
  // The two links differ only in whether their target exists, so the differing answers show that
  // the target is what counts.
  for (const Row row : {Row{"file", true}, Row{"sub", true}, Row{"link_to_file", true},
                        Row{"dangling", false}, Row{"absent", false}}) {
    CHECK_EQ(platform::path_exists(dir / row.name), row.exists, "path_exists({})", row.name);
  }
}

#ifndef _WIN32

// What a bounded read of one kind of file gives: its bytes, none, or the
// start of the error it throws.
struct BoundedReadCase {
  const char* name;
  std::size_t limit;
  // None both for an absent file and for a refused one; the error text tells the two apart.
  std::optional<std::string> bytes;
  std::string error;  // empty: no error expected
};

// Gives the error text, or an empty string on success, and puts the content in `bytes`. A throw
// leaves `bytes` as it was, so the caller must pass a fresh none. It catches std::exception
// because the refusals are not system errors.
std::string outcome_of_read(const fs::path& path, std::size_t limit,
                            std::optional<std::string>& bytes) {
  try {
    const auto content = platform::read_regular_file(path, limit);
    bytes = content ? std::optional(content->bytes) : std::nullopt;
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Opens `fifo` as a writer once `patience` has passed without the case
// ending, which wakes a reader stuck in open or read: a case that blocks on
// the FIFO then fails instead of hanging. The patience is only spent when a
// read blocks; it is long enough that a loaded machine never makes a quick
// read look blocked.
constexpr std::chrono::seconds kFifoPatience{30};

// Its thread polls `done_` every 10 ms until the deadline and opens the FIFO only if the case is
// still running by then. The thread holds `this`, so the object must stay in place and outlive it;
// finish() joins it before the flags go away.
class FifoWatch {
 public:
  FifoWatch(fs::path fifo, std::chrono::seconds patience)
      : thread_([this, fifo = std::move(fifo), patience] {
          // The steady clock keeps a change of the system time from cutting the patience short or
          // stretching it.
          const auto until = std::chrono::steady_clock::now() + patience;
          while (!done_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (done_)
            return;
          unblocked_ = true;
          // On Linux, opening a FIFO for both reading and writing succeeds with no other end open,
          // whereas a non-blocking open for writing alone fails when there is no reader. A reader
          // stuck in open goes on; closing this descriptor at the end of the lambda then gives a
          // stuck read its end of file.
          platform::UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        }) {}
  // Destroying a std::thread that is still joinable ends the process, so the join must happen
  // however the scope is left, a failed check included.
  ~FifoWatch() { finish(); }
  /// True when the case had blocked on the FIFO. Ends the watch.
  bool had_to_unblock() {
    // Joining first makes the answer final: the thread can no longer set the flag once it is read.
    finish();
    return unblocked_;
  }

 private:
  void finish() {
    done_ = true;
    // finish() runs twice when had_to_unblock() was called, the second time from the destructor,
    // and joining a joined thread would throw.
    if (thread_.joinable())
      thread_.join();
  }
  std::atomic<bool> done_ = false;
  std::atomic<bool> unblocked_ = false;
  // Declared last, so both flags are initialised before the constructor starts the thread that
  // reads them.
  std::thread thread_;
};

#endif

UNIT_TEST(file_io_bounded_read_refuses_odd_files_and_oversized_ones_without_blocking) {
#ifdef _WIN32
  runner::skip("POSIX only: FIFOs; Windows has none");
#else
  const auto dir = testkit::scratch_dir();
  platform::write_file(dir / "small", "abc");
  platform::write_file(dir / "four", "abcd");
  CHECK(::mkfifo((dir / "fifo").c_str(), 0644) == 0);  // a blocking open would wait for ever
  fs::create_directory(dir / "directory");
  // Sparse: its size is past the limit without 16 MiB of writes.
  platform::write_file(dir / "sparse", "");
  fs::resize_file(dir / "sparse", 16 * 1024 * 1024 + 1);
  // The limit is inclusive: "small" holds exactly 3 bytes and is read, "four" holds one more and
  // is refused. The sparse file is likewise a single byte over its 16 MiB. An absent file is no
  // error, only none.
  const std::vector<BoundedReadCase> cases = {
      {"small", 3, "abc", ""},
      {"absent", 3, std::nullopt, ""},
      {"four", 3, std::nullopt, (dir / "four").string() + " is larger than its limit of 3 bytes"},
      {"sparse", 16 * 1024 * 1024, std::nullopt,
       (dir / "sparse").string() + " is larger than its limit of 16 MiB"},
      {"fifo", 3, std::nullopt, (dir / "fifo").string() + " is a FIFO, not a regular file"},
      {"directory", 3, std::nullopt,
       (dir / "directory").string() + " is a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> bytes;
    // A watch ends with its first had_to_unblock(), so each row needs its own. It must start
    // before the read, which might not return by itself.
    FifoWatch watch(dir / "fifo", kFifoPatience);
    const std::string error = outcome_of_read(dir / c.name, c.limit, bytes);
    // Asked before the other checks, so that a blocked read is reported as blocked and not as a
    // wrong error text.
    CHECK_MSG(!watch.had_to_unblock(), "reading {} blocked on the FIFO", c.name);
    CHECK_EQ(error, c.error, "error reading {}", c.name);
    CHECK_EQ(bytes, c.bytes, "bytes of {}", c.name);
  }
#endif
}

UNIT_TEST(file_io_bounded_read_stamp_changes_when_the_file_is_replaced) {
  const auto dir = testkit::scratch_dir();
  const auto path = dir / "file";
  platform::write_file(path, "one");
  const auto first = platform::read_regular_file(path, 100)->stamp;
  CHECK_EQ(platform::read_regular_file(path, 100)->stamp == first, true, "same file, same stamp");
  // The same bytes keep the size equal, so the stamp must differ in another field. On POSIX the
  // temporary exists beside the old file until the rename, so the two cannot share an inode even
  // if their times match.
  platform::write_file_atomically(path, "one");
  CHECK_EQ(platform::read_regular_file(path, 100)->stamp == first, false,
           "a replaced file with the same bytes has a new stamp");
}

UNIT_TEST(file_io_touch_never_truncates_and_never_follows_a_link) {
#ifdef _WIN32
  runner::skip("POSIX only: FIFOs, and links refused by O_NOFOLLOW");
#else
  const auto dir = testkit::scratch_dir();
  // Link targets live in a second directory, so anything written through a link would show up
  // there.
  const auto outside = testkit::scratch_dir();
  platform::write_file(dir / "marker", "content stays");
  platform::write_file(outside / "precious", "outside bytes");
  fs::create_symlink(outside / "precious", dir / "link");
  // An open that creates files and follows links would make "not-there", which the check near the
  // end rules out.
  fs::create_symlink(outside / "not-there", dir / "dangling");
  CHECK(::mkfifo((dir / "fifo").c_str(), 0644) == 0);
  FifoWatch watch(dir / "fifo", kFifoPatience);

  platform::touch_regular_file(dir / "marker");
  platform::touch_regular_file(dir / "new");
  CHECK_EQ(read_file(dir / "marker"), std::optional<std::string>("content stays"), "existing");
  CHECK_EQ(read_file(dir / "new"), std::optional<std::string>(""), "created empty");
  struct Refusal {
    const char* name;
    std::string error;
  };
  // Only the start of each message is compared, as the links' texts end in the system's reason.
  // The FIFO is refused with another exception type than the links, hence the catch of
  // std::exception below.
  for (const Refusal& r :
       {Refusal{"link", "open " + (dir / "link").string() + " (a symbolic link, not followed): "},
        Refusal{"dangling", "open " + (dir / "dangling").string() + " (a symbolic link"},
        Refusal{"fifo", (dir / "fifo").string() + " is a FIFO, not a regular file"}}) {
    std::string error = "(no error)";
    try {
      platform::touch_regular_file(dir / r.name);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    CHECK_MSG(error.starts_with(r.error), "{}: got {}", r.name, error);
  }
  CHECK_EQ(read_file(outside / "precious"), std::optional<std::string>("outside bytes"),
           "a link's target keeps its bytes");
  CHECK_MSG(!platform::path_exists(outside / "not-there"), "nothing created at a link's target");
  CHECK_MSG(!watch.had_to_unblock(), "touching the FIFO blocked");
#endif
}

UNIT_TEST(file_io_describes_sizes_in_their_largest_whole_unit) {
  struct Row {
    std::size_t bytes;
    const char* text;
  };
  // A unit serves only when it divides the size evenly: 1536 is one and a half KiB and stays in
  // bytes, while 1049600 is no whole number of MiB but exactly 1025 KiB.
  for (const Row row : {Row{100, "100 bytes"}, Row{64 * 1024, "64 KiB"}, Row{1536, "1536 bytes"},
                        Row{16 * 1024 * 1024, "16 MiB"}, Row{1024 * 1024 + 1024, "1025 KiB"}}) {
    CHECK_EQ(platform::describe_size(row.bytes), std::string(row.text), "{} bytes", row.bytes);
  }
}

UNIT_TEST(file_io_regular_file_exists_looks_at_the_path_itself) {
  const auto dir = testkit::scratch_dir();
  platform::write_file(dir / "file", "");
  // The target is a regular file, so a check that followed the link would answer "true" instead of
  // throwing.
  make_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "sub");
  struct Row {
    const char* name;
    std::string outcome;  // "true", "false" or the start of the error
  };
  for (const Row& row :
       {Row{"file", "true"}, Row{"absent", "false"},
        Row{"link", "open " + (dir / "link").string() + " (a symbolic link, not followed): "},
        Row{"sub", (dir / "sub").string() + " is a directory, not a regular file"}}) {
    std::string outcome;
    try {
      outcome = platform::regular_file_exists(dir / row.name) ? "true" : "false";
    } catch (const std::exception& error) {
      outcome = error.what();
    }
    CHECK_MSG(outcome.starts_with(row.outcome), "{}: got {}", row.name, outcome);
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Replacing a whole file

UNIT_TEST(file_io_atomic_file_left_uncommitted_keeps_the_old_content_and_no_temporary) {
  const auto dir = testkit::scratch_dir();
  const auto path = dir / "report.xml";
  platform::write_file(path, "previous");
  {
    // Never committed: the end of this block destroys it, and that alone must remove the
    // temporary.
    platform::AtomicFile unfinished(path);
    CHECK_EQ(unfinished.temporary_path().parent_path().string(), dir.path().string(),
             "the temporary is beside");
    CHECK(fs::exists(unfinished.temporary_path()));
    CHECK_EQ(read_file(path), std::optional<std::string>("previous"), "target while writing");
  }
  CHECK_EQ(read_file(path), std::optional<std::string>("previous"), "target after");
  CHECK_EQ(names_in(dir.path()), std::vector<std::string>({"report.xml"}), "no temporary left");
}

UNIT_TEST(file_io_atomic_files_on_one_path_each_leave_a_whole_file) {
  const auto dir = testkit::scratch_dir();
  const auto path = dir / "report.xml";
  // Both are under way at once, as two runs given the same report path.
  platform::AtomicFile first(path);
  // Both writers belong to one process, so the process id in the names cannot tell them apart; the
  // random number has to.
  platform::AtomicFile second(path);
  CHECK_MSG(first.temporary_path() != second.temporary_path(), "each writes its own temporary");
  first.commit(std::string(4096, 'a'));
  CHECK_EQ(read_file(path), std::optional<std::string>(std::string(4096, 'a')), "first");
  // Far shorter than the first commit, so any mixing of the two would leave some of the 4096 bytes
  // behind.
  second.commit("b");
  CHECK_EQ(read_file(path), std::optional<std::string>("b"), "the later commit, whole");
  CHECK_EQ(names_in(dir.path()), std::vector<std::string>({"report.xml"}), "no temporary left");
}

// What a sweep finds beside a target under a temporary's name.
enum class Left { unlocked_file, locked_file, fifo, link, directory };

UNIT_TEST(file_io_stale_temporaries_are_told_by_their_lock_not_their_process_id) {
  const auto dir = testkit::scratch_dir();
  const auto target = dir / "report.xml";
  const std::string own = std::to_string(platform::current_process_id());
  struct Row {
    std::string name;
    Left left;
    bool removed;
  };
  // A name counts as a temporary's only as the target's prefix, digits, a dash and digits. "x-4"
  // fails on the letter, "5" lacks the second number and ".other.xml" has another prefix, so these
  // stay though nobody locks them. The directory's name fits, yet it is no file to sweep.
  std::vector<Row> rows{
      // The id names this live process, but no writer holds the file.
      {".report.xml.tmp-" + own + "-1", Left::unlocked_file, true},
      {".report.xml.tmp-999999999-2", Left::unlocked_file, true},
      // Held as a writer in another process or PID namespace holds it,
      // whatever its id says.
      {".report.xml.tmp-999999998-3", Left::locked_file, false},
      {".report.xml.tmp-x-4", Left::unlocked_file, false},
      {".report.xml.tmp-5", Left::unlocked_file, false},
      {".other.xml.tmp-1-6", Left::unlocked_file, false},
      {".report.xml.tmp-7-7", Left::directory, false},
  };
  if (!kWindows) {
    rows.push_back({".report.xml.tmp-8-8", Left::fifo, false});
    rows.push_back({".report.xml.tmp-9-9", Left::link, false});
  }
  // Holds the descriptors until the case ends: closing one would drop its lock and make that file
  // look abandoned to the sweep.
  std::vector<platform::UniqueFd> locks;
  for (const Row& row : rows) {
    const auto path = dir / row.name;
    switch (row.left) {
      case Left::unlocked_file:
        platform::write_file(path, "left");
        break;
      case Left::locked_file:
        locks.push_back(platform::open_or_create_regular(path));
        CHECK_MSG(platform::try_lock_exclusively(locks.back().get(), path) ==
                      platform::LockAttempt::taken,
                  "locked {}", row.name);
        break;
      case Left::directory:
        fs::create_directory(path);
        break;
      case Left::fifo:
#ifndef _WIN32
        CHECK_EQ(::mkfifo(path.c_str(), 0600), 0, "mkfifo {}", row.name);
#endif
        break;
      case Left::link:
        // The link's target lies in the same directory under a name the sweep does not match, so a
        // change to it could only come through the link.
        platform::write_file(dir / "linked", "kept");
        make_symlink(dir / "linked", path);
        break;
    }
  }
  // Under way in this very process: a sweep's own open sees its lock too.
  platform::AtomicFile live(target);
  // Noted before the commit, for the last check that nothing bears this name afterwards.
  const std::string live_name = platform::path_text(live.temporary_path().filename());

  // Just the first two rows count. The live writer's temporary has a fitting name too, but its
  // lock keeps it out of the number.
  CHECK_EQ(platform::remove_stale_temporaries(target), std::size_t{2}, "removed");
  for (const Row& row : rows) {
    // symlink_status looks at the entry itself; plain fs::exists would answer for the file a link
    // leads to.
    CHECK_EQ(fs::exists(fs::symlink_status(dir / row.name)), !row.removed, "{} is {}", row.name,
             row.removed ? "removed" : "kept");
  }
  CHECK(fs::exists(live.temporary_path()));
  if (!kWindows)
    CHECK_EQ(read_file(dir / "linked"), std::optional<std::string>("kept"), "through the link");
  // The commit still has to find its temporary: had the sweep taken it, there would be nothing to
  // rename over the target.
  live.commit("whole");
  CHECK_EQ(read_file(target), std::optional<std::string>("whole"), "the live writer's commit");
  CHECK_MSG(!fs::exists(dir / live_name), "renamed into place");
}

UNIT_TEST(file_io_file_replacement_writes_devices_in_place_and_replaces_links_themselves) {
#ifdef _WIN32
  runner::skip(
      "POSIX only: /dev/null, /dev/full and FIFOs; Windows replaces the file a link names");
#else
  const auto dir = testkit::scratch_dir();
  // A device is written as it is: nothing is created beside it.
  platform::FileReplacement(fs::path("/dev/null")).commit("into the void");
  // The device opens without complaint and the failure comes from the write inside commit, so the
  // message starts with "write" and names the target.
  CHECK_EQ(system_error_of([] { platform::FileReplacement("/dev/full").commit("x"); }),
           std::string("write /dev/full: No space left on device"), "a full device");

  // A link is replaced itself; the file it led to stays as it was.
  platform::write_file(dir / "real.xml", "previous");
  fs::create_symlink(dir / "real.xml", dir / "link.xml");
  platform::FileReplacement(dir / "link.xml").commit("new");
  CHECK(!fs::is_symlink(dir / "link.xml"));
  CHECK_EQ(read_file(dir / "link.xml"), std::optional<std::string>("new"), "the new file");
  CHECK_EQ(read_file(dir / "real.xml"), std::optional<std::string>("previous"), "the linked file");

  // A FIFO that nobody reads is refused at once, not waited on.
  const auto fifo = dir / "fifo.xml";
  CHECK_EQ(::mkfifo(fifo.c_str(), 0600), 0, "mkfifo");
  // The braces matter: with parentheses the statement would declare a new variable called `fifo`
  // instead of building a replacement from the path.
  CHECK_EQ(system_error_of([&] { platform::FileReplacement{fifo}; }),
           "open " + fifo.string() + " (a FIFO with no reader): No such device or address",
           "a FIFO without a reader");
  // Removed so that the count at the end is two, real.xml and link.xml.
  fs::remove(fifo);

  // An unusable target is named as given, never by the temporary.
  const auto missing = dir / "missing" / "report.xml";
  // The temporary is what fails to open here; the constructor catches that error and throws one
  // that names the target, with the same code.
  CHECK_EQ(system_error_of([&] { platform::FileReplacement{missing}; }),
           "open " + missing.string() + ": No such file or directory", "a missing directory");
  CHECK_EQ(names_in(dir.path()).size(), std::size_t{2}, "nothing else in the directory");
#endif
}

// ---------------------------------------------------------------------------
// Reading below a directory

UNIT_TEST(file_io_read_below_reads_regular_files_and_refuses_all_else_by_name) {
#ifdef _WIN32
  runner::skip("POSIX only: FIFOs and /dev/zero");
#else
  const auto dir = testkit::scratch_dir();
  const fs::path root = dir.path();
  fs::create_directories(root / "sub");
  platform::write_file(root / "sub" / "file", "content");
  platform::write_file(root / "big", std::string(101, 'x'));
  CHECK_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0, "mkfifo");
  // Leads to a device that never ends, so following it would run into the limit or worse instead
  // of being refused by name.
  fs::create_symlink("/dev/zero", root / "zero");
  // Puts a link in the middle of a path: "sub_link/file" must be refused at the link, though the
  // file behind it is regular and lies below the root.
  fs::create_symlink(root / "sub", root / "sub_link");
  fs::create_symlink("sub/file", root / "inner_link");
  fs::create_directory(root / "a_directory");

  struct Row {
    const char* relative;
    std::optional<std::string> content;
    std::string refusal;  // what() of the exception, or empty
  };
  const std::string at = root.string() + "/";
  // A missing part of the path, or a file where a directory is needed, counts as absent. A
  // directory gives none without a refusal here, unlike read_regular_file, which throws for one.
  // "big" is one byte past the limit of 100.
  const std::vector<Row> rows{
      {"sub/file", "content", ""},
      {"absent", std::nullopt, ""},
      {"absent/file", std::nullopt, ""},
      {"sub/file/below_a_file", std::nullopt, ""},
      {"fifo", std::nullopt, at + "fifo is a FIFO, not a regular file"},
      {"zero", std::nullopt, at + "zero is a symbolic link (not followed), not a regular file"},
      {"inner_link", std::nullopt,
       at + "inner_link is a symbolic link (not followed), not a regular file"},
      {"sub_link/file", std::nullopt,
       at + "sub_link is a symbolic link (not followed), not a regular file"},
      {"a_directory", std::nullopt, ""},
      {"big", std::nullopt, at + "big is larger than its limit of 100 bytes"},
  };
  for (const Row& row : rows) {
    std::string refusal;
    std::optional<std::string> content;
    // std::runtime_error is the base of both refusals and of std::system_error, so an unexpected
    // system error also lands in the text and fails the comparison.
    try {
      content = platform::read_regular_file_below(root, row.relative, 100);
    } catch (const std::runtime_error& refused) {
      refusal = refused.what();
    }
    CHECK_EQ(content, row.content, "content of {}", row.relative);
    CHECK_EQ(refusal, row.refusal, "refusal of {}", row.relative);
    // A refused kind of file leaves this false. Only NotRegularFile is caught, so any other
    // exception ends the case.
    bool exists = false;
    try {
      exists = platform::regular_file_below(root, row.relative);
    } catch (const platform::NotRegularFile&) {
    }
    // "big" exists although reading it is refused, since regular_file_below takes no limit. The
    // std::string makes this a comparison of text, not of two pointers.
    CHECK_EQ(exists, row.content.has_value() || row.relative == std::string("big"),
             "regular_file_below {}", row.relative);
  }
#endif
}

UNIT_TEST(file_io_read_below_of_an_unreadable_file_is_none) {
#ifdef _WIN32
  runner::skip("POSIX only: a mode that denies reading");
#else
  // The effective user id is the one that file access is judged by.
  if (::geteuid() == 0)
    runner::skip("root reads a file whatever its mode: no unreadable file to make");
  const auto dir = testkit::scratch_dir();
  platform::write_file(dir / "secret", "x");
  // Only the file loses its permissions; the directory stays searchable, so the lookup succeeds
  // and opening the file is what fails.
  fs::permissions(dir / "secret", fs::perms::none);
  CHECK_EQ(platform::read_regular_file_below(dir.path(), "secret", 100),
           std::optional<std::string>(), "an unreadable file");
#endif
}

}  // namespace
