/*
 * Keeps the unread bytes as the window from begin_ to end_ of one pooled buffer and refills it
 * from the wrapped stream. Peek and Fill return views into that buffer, so a view holds only until
 * a later call moves or refills the bytes. Consume and Read advance begin_, and eof_ remembers
 * that the stream has ended.
 */
#include "import/buffered_source.h"

#include <algorithm>
#include <cstring>

namespace ferrobake {

BufferedSource::BufferedSource(ByteSource& src) : src_(src), buf_(BufferPool::Read().Get()) {}

Result<std::string_view> BufferedSource::Peek(size_t n) {
  // Moving the unread bytes to the front makes room at the back. With end_ at the buffer's end,
  // FillOnce would read into an empty span, and the resulting 0 would be taken for the end of the
  // stream.
  if (end_ - begin_ < n && begin_ > 0) Compact();
  while (end_ - begin_ < n && !eof_) {
    FB_RETURN_IF_ERROR(FillOnce());
  }
  return std::string_view(buf_.data() + begin_, std::min(n, end_ - begin_));
}

Result<std::string_view> BufferedSource::Fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    while (begin_ == end_ && !eof_) FB_RETURN_IF_ERROR(FillOnce());
  }
  return std::string_view(buf_.data() + begin_, end_ - begin_);
}

void BufferedSource::Consume(size_t n) { begin_ += std::min(n, end_ - begin_); }

Result<size_t> BufferedSource::Read(std::span<char> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    if (eof_) return 0;
    if (out.size() >= buf_.size()) return src_.Read(out);
    FB_ASSIGN_OR_RETURN(std::string_view have, Fill());
    if (have.empty()) return 0;
  }
  size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

void BufferedSource::Compact() {
  std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

Status BufferedSource::FillOnce() {
  FB_ASSIGN_OR_RETURN(size_t n, src_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_)));
  if (n == 0) eof_ = true;
  end_ += n;
  return Ok();
}

}  // namespace ferrobake
