/*
 * Supplies failing or empty defaults for a source's optional abilities, the in-memory and
 * descriptor sources, and a loop that fills a buffer across short reads. Sequential reads mark the
 * end with a count of 0, positioned reads with ErrEOF beside a short count.
 */
#include "import/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon/os_error.h"

namespace ferrobake {

Result<int64_t> ByteSource::Seek(int64_t) { return Fail("seek: not supported by this source"); }

ReadAtResult ByteSource::ReadAt(std::span<char>, int64_t) {
  return {0, Error("read at a position: not supported by this source")};
}

std::string ByteSource::TakeRemaining() { return {}; }

Result<size_t> MemorySource::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<int64_t> MemorySource::Seek(int64_t offset) {
  if (offset < 0) return Fail("seek: negative position");
  // Like a file, a position past the end is allowed and reads nothing.
  pos_ = std::min(static_cast<size_t>(offset), data_.size());
  return offset;
}

ReadAtResult MemorySource::ReadAt(std::span<char> buf, int64_t offset) {
  if (offset < 0) return {0, Error("read at a position: negative offset")};
  size_t start = std::min(static_cast<size_t>(offset), data_.size());
  size_t n = std::min(buf.size(), data_.size() - start);
  std::memcpy(buf.data(), data_.data() + start, n);
  // With 10 bytes held, 4 asked for at offset 8 give 2 and ErrEOF; at offset 6 they give 4 and no
  // error.
  if (n < buf.size()) return {n, ErrEOF};
  return {n, std::nullopt};
}

std::string MemorySource::TakeRemaining() {
  std::string out;
  if (pos_ == 0) {
    out = std::move(data_);
  } else {
    out = data_.substr(pos_);
  }
  // A moved-from string has an unspecified value, hence the clear; pos_ must drop with it, or
  // data_.size() - pos_ would wrap in the next Read.
  data_.clear();
  pos_ = 0;
  return out;
}

Result<size_t> FdSource::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(OsError("read", errno));
  }
}

Result<size_t> ReadFull(ByteSource& source, std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    FB_ASSIGN_OR_RETURN(size_t n, source.Read(buf.subspan(filled)));
    // Only 0 means the end; a short count just loops for the rest.
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

}  // namespace ferrobake
