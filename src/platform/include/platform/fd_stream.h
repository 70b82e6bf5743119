#pragma once
// An output stream over a descriptor that knows why a write failed, which
// std::cout cannot tell: a report that cannot be written must be noticed.

#include <array>
#include <ostream>
#include <streambuf>

namespace platform {

/// A stream buffer writing to descriptor `fd` (not owned) when the stream is
/// flushed or the buffer fills. The first failed write is remembered and the
/// stream goes bad; output after it is dropped.
class FdOutputBuffer : public std::streambuf {
 public:
  /// Writes to `fd`. A non-zero `known_error` (an errno value) makes every
  /// write fail with it, e.g. EBADF for a descriptor that was closed at start.
  explicit FdOutputBuffer(int fd, int known_error = 0);
  FdOutputBuffer(const FdOutputBuffer&) = delete;
  FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

  /// The errno value of the first failed write, or 0.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool write_buffered();

  int fd_;
  int error_;
  std::array<char, 8192> buffer_{};
};

}  // namespace platform
