// Speed and memory of capturing a child's output with platform::run_child.
// bench/run.sh times `capture` against cat piping the same bytes to
// /dev/null and reads the peak memory this program reports.
//
//   capture_bench produce BYTES
//       writes BYTES in total, alternating 64 KiB chunks between stdout and
//       stderr, so that both of a capturer's pipes stay busy at once.
//   capture_bench capture PROGRAM [ARG...]
//       runs PROGRAM through run_child (no input, this environment) and
//       prints one line: stdout_bytes=N stderr_bytes=N total_bytes=N
//       max_rss_kib=N (this process's peak resident memory, VmHWM)
//       child_max_rss_kib=N (PROGRAM's peak resident memory, or that of
//       its largest descendant that it waited for).
//   capture_bench fill BYTES
//       fills a string of BYTES: the least that any capture keeping its
//       output in a string spends on fresh memory.

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/environment.h"
#include "platform/fd_io.h"
#include "platform/subprocess.h"
#include "platform/system_error.h"

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr int kUsageError = 2;

constexpr std::string_view kUsage =
    "usage: capture_bench produce BYTES\n"
    "       capture_bench capture PROGRAM [ARG...]\n"
    "       capture_bench fill BYTES\n";

// A byte count written in decimal, or none when `text` is anything else.
std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Alternates chunks between stdout and stderr until `total` bytes are out.
void produce(std::uint64_t total) {
  const std::string chunk(kChunkBytes, 'x');
  bool to_stdout = true;
  while (total > 0) {
    const std::size_t size = total < kChunkBytes ? static_cast<std::size_t>(total) : kChunkBytes;
    const std::string_view piece(chunk.data(), size);
    if (to_stdout) {
      platform::write_all(STDOUT_FILENO, piece, "stdout");
    } else {
      platform::write_all(STDERR_FILENO, piece, "stderr");
    }
    total -= size;
    to_stdout = !to_stdout;
  }
}

// Fills a string of `total` bytes; printing its last byte keeps the work
// from being optimised away.
void fill(std::uint64_t total) {
  const std::string filled(static_cast<std::size_t>(total), 'x');
  std::cout << (filled.empty() ? '-' : filled.back()) << '\n';
}

// This process's peak resident set size in KiB, from VmHWM in
// /proc/self/status; throws naming the file when it cannot be read.
std::uint64_t peak_resident_kib() {
  constexpr std::string_view kStatusFile = "/proc/self/status";
  constexpr std::string_view kField = "VmHWM:";
  std::ifstream status{std::string(kStatusFile)};
  if (!status) {
    throw platform::system_error(fmt::format("open {}", kStatusFile));
  }
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(kField)) {
      continue;
    }
    // "VmHWM:     1234 kB": the number follows the blanks after the name.
    const auto digits = line.find_first_not_of(" \t", kField.size());
    std::uint64_t kib = 0;
    if (digits != std::string::npos &&
        std::from_chars(line.data() + digits, line.data() + line.size(), kib).ec == std::errc()) {
      return kib;
    }
    break;
  }
  throw std::runtime_error(fmt::format("no readable {} line in {}", kField, kStatusFile));
}

// The peak resident memory, in KiB, of the largest waited-for child.
std::uint64_t child_peak_resident_kib() {
  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) {
    throw platform::system_error("getrusage RUSAGE_CHILDREN");
  }
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// Runs the command through run_child and reports what was captured. The
// exit status mirrors the child's success, so a broken producer shows.
int capture(std::span<char*> command) {
  platform::ChildSpec launch{
      .program = command.front(),
      .arguments = std::vector<std::string>(command.begin() + 1, command.end()),
      .environment = platform::current_environment(),
      .input = std::nullopt,
  };
  const platform::ChildResult result = platform::run_child(launch);
  const std::uint64_t peak = peak_resident_kib();
  std::cout << fmt::format(
      "stdout_bytes={} stderr_bytes={} total_bytes={} max_rss_kib={} child_max_rss_kib={}\n",
      result.out.size(), result.err.size(), result.out.size() + result.err.size(), peak,
      child_peak_resident_kib());
  if (!result.status.success()) {
    std::cerr << fmt::format("capture_bench: {} ended with {}\n", launch.program,
                             result.status.describe());
    return 1;
  }
  return 0;
}

int usage_error() {
  std::cerr << kUsage;
  return kUsageError;
}

// Runs the mode named in args[1]; a bad command line is a usage error.
int run(std::span<char*> args) {
  const std::string_view mode = args[1];
  if (mode == "capture") {
    return capture(args.subspan(2));
  }
  const auto total = args.size() == 3 ? parse_byte_count(args[2]) : std::nullopt;
  if (!total) {
    return usage_error();
  }
  if (mode == "produce") {
    produce(*total);
  } else if (mode == "fill") {
    fill(*total);
  } else {
    return usage_error();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 3) {
    return usage_error();
  }
  try {
    return run(args);
  } catch (const std::exception& error) {
    std::cerr << "capture_bench: " << error.what() << '\n';
    return 1;
  }
}
