#include "platform/fd_stream.h"

#include <cerrno>

#include "platform/detail/fd_io_backend.h"

namespace platform {

FdOutputBuffer::FdOutputBuffer(int fd, int known_error) : fd_(fd), error_(known_error) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type c) {
  if (!write_buffered())
    return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int FdOutputBuffer::sync() {
  return write_buffered() ? 0 : -1;
}

// Writes what is buffered, all of it, going on after short writes. After a
// failure the buffer is dropped, so that a broken output costs no memory.
bool FdOutputBuffer::write_buffered() {
  const char* next = pbase();
  while (error_ == 0 && next < pptr()) {
    const ssize_t n = detail::write_some(fd_, next, static_cast<std::size_t>(pptr() - next));
    if (n >= 0)
      next += n;
    else if (errno != EINTR)
      error_ = errno;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return error_ == 0;
}

}  // namespace platform
