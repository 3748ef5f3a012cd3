/*
 * Streams a tar archive to disk, with every byte passing through Put, which hashes and writes it.
 * Header opens an entry, Data counts down its promised size, and EndEntry checks and pads it
 * before the next header or the archive's end. Finish comes last: it closes the file and yields
 * the digest.
 */
#include "testing/tar_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "daemon/os_error.h"
#include "testing/raw_tar.h"

namespace ferrobake::testing {

namespace {

constexpr int64_t kBlock = 512;
// The ustar size field holds 11 octal digits.
constexpr int64_t kLargestSize = (int64_t{1} << 33) - 1;
constexpr size_t kCopyChunk = 4 << 20;

}  // namespace

Result<std::unique_ptr<TarFileWriter>> TarFileWriter::Create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(OsError("open", path, errno));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TarFileWriter>(new TarFileWriter(path, fd));
}

TarFileWriter::~TarFileWriter() {
  // Finish leaves -1 here, so this closes only an archive that was abandoned.
  if (fd_ >= 0) ::close(fd_);
}

Status TarFileWriter::Header(const std::string& name, char type, int64_t size) {
  FB_RETURN_IF_ERROR(EndEntry());
  if (size < 0 || size > kLargestSize) {
    return Fail("tar entry " + Quote(name) + ": size " + std::to_string(size) +
                " does not fit a ustar header");
  }
  FB_RETURN_IF_ERROR(Put(RawTarHeader({.name = name, .type = type, .size = size})));
  // Set only once the header is written: if that fails no entry is open, and Data refuses any
  // bytes.
  entry_ = name;
  entry_left_ = entry_size_ = size;
  return Ok();
}

Status TarFileWriter::Data(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > entry_left_) {
    return Fail("tar entry " + Quote(entry_) + ": more data than its size " +
                std::to_string(entry_size_));
  }
  entry_left_ -= static_cast<int64_t>(bytes.size());
  return Put(bytes);
}

Status TarFileWriter::File(const std::string& name, std::string_view content) {
  FB_RETURN_IF_ERROR(Header(name, '0', static_cast<int64_t>(content.size())));
  return Data(content);
}

Status TarFileWriter::CopyFile(const std::string& name, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  // The lambda gives every outcome one close, and errno is read before that close can change it.
  Status copied = [&]() -> Status {
    // The header precedes the data, so the size is needed up front. A file that grows meanwhile
    // fails in Data; one that shrinks fails at the next EndEntry.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return Fail(OsError("seek", path, errno));
    FB_RETURN_IF_ERROR(Header(name, '0', size));
    std::string chunk(kCopyChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0) return Fail(OsError("read", path, errno));
      if (n == 0) return Ok();
      FB_RETURN_IF_ERROR(Data(std::string_view(chunk.data(), static_cast<size_t>(n))));
    }
  }();
  ::close(fd);
  return copied;
}

Result<std::string> TarFileWriter::Finish() {
  FB_RETURN_IF_ERROR(EndEntry());
  FB_RETURN_IF_ERROR(Put(RawTarEnd()));
  // Given up before closing, so the destructor does not close it again even when close fails.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(OsError("close", path_, errno));
  return digest_.Digest();
}

Status TarFileWriter::EndEntry() {
  if (entry_left_ != 0) {
    return Fail("tar entry " + Quote(entry_) + ": " + std::to_string(entry_left_) + " of its " +
                std::to_string(entry_size_) + " bytes missing");
  }
  // A 1000-byte entry leaves 488 bytes in its last block and gets 24 zeros.
  if (entry_size_ % kBlock != 0) {
    FB_RETURN_IF_ERROR(Put(std::string(static_cast<size_t>(kBlock - entry_size_ % kBlock), '\0')));
  }
  // Keeps a second call from padding again.
  entry_size_ = 0;
  return Ok();
}

Status TarFileWriter::Put(std::string_view bytes) {
  digest_.Update(bytes);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as an I/O error, otherwise the loop could spin forever.
    if (n <= 0) return Fail(OsError("write", path_, n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += n;
  }
  return Ok();
}

}  // namespace ferrobake::testing
