#include "import/tar_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "daemon/os_error.h"

namespace ferrobake {

namespace {

// Bytes asked of the archive file per read.
constexpr size_t kArchiveReadSize = 1 << 20;

std::string EntryName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  return name ? name : "";
}

// size bytes of a borrowed file descriptor from offset on, read at their
// place without moving the descriptor's own position.
class FileRangeSource final : public ByteSource {
 public:
  FileRangeSource(int fd, int64_t offset, int64_t size) : fd_(fd), at_(offset), left_(size) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0 || buf.empty()) return 0;
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), want, at_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(OsError("read", "archive", errno));
      at_ += n;
      left_ -= n;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  int64_t at_;
  int64_t left_;
};

}  // namespace

TarStream::TarStream(int fd, const std::function<void(int64_t)>* on_read)
    : fd_(fd), on_read_(on_read), archive_(archive_read_new()) {}

TarStream::~TarStream() { archive_read_free(archive_); }

Status TarStream::Open() {
  struct stat st;
  start_ = ::lseek(fd_, 0, SEEK_CUR);
  rereadable_ = start_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  archive_read_support_format_tar(archive_);
  archive_read_support_format_gnutar(archive_);
  // An empty stream is an archive without entries, not a format error.
  archive_read_support_format_empty(archive_);
  int rc = archive_read_open(archive_, this, nullptr, &TarStream::ReadCallback, nullptr);
  if (rc != ARCHIVE_OK) return std::unexpected(Failure(rc));
  return Ok();
}

Result<TarEntry> TarStream::Next() {
  // The rest of the current entry is skipped here rather than inside the
  // library's header read, so that the blocks it passes through need not be
  // kept: the next header starts where the skip ends.
  if (in_entry_) {
    in_entry_ = false;
    int rc = archive_read_data_skip(archive_);
    if (rc != ARCHIVE_OK) return std::unexpected(Failure(rc));
  }
  // The next header starts where the library stands now.  What has been
  // read of the archive beyond that is shown to the scanner at once, the
  // rest as it is read.
  header_start_ = archive_filter_bytes(archive_, 0);
  scanner_.emplace();
  for (const Block& block : blocks_) {
    const int64_t end = block.offset + static_cast<int64_t>(block.size);
    if (end <= header_start_) continue;
    const int64_t from = std::max(header_start_, block.offset) - block.offset;
    scanner_->Feed(std::string_view(block.data.get() + from, block.size - from));
  }
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(archive_, &entry);
  std::optional<TarHeaderScanner> scanner = std::move(scanner_);
  scanner_.reset();
  if (rc == ARCHIVE_EOF) return TarEntry{};
  // A failed checksum comes back as a request to try again further on; the
  // archive is damaged all the same.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(Failure(rc));
  ++entries_;
  in_entry_ = true;

  const std::string name = EntryName(entry);
  const int64_t header = archive_read_header_position(archive_);
  const int64_t data = archive_filter_bytes(archive_, 0);
  auto raw = header == header_start_
                 ? scanner->Finish(data - header)
                 : Result<TarHeaderFacts>(
                       std::unexpected(Error("headers do not start where the last entry ended")));
  if (!raw) {
    // What the library warned about (too many extension headers, say) is
    // likely why it framed the headers as it did.
    const char* warning = rc == ARCHIVE_WARN ? archive_error_string(archive_) : nullptr;
    Error cause = warning ? Error(raw.error().text() + " (" + warning + ")") : raw.error();
    return Fail(cause, "tar: damaged header of " + Quote(name));
  }
  data_offset_ = data;
  return TarEntry{entry, *raw};
}

Result<std::unique_ptr<ByteSource>> TarStream::Reread(int64_t size) const {
  if (!rereadable_) return Fail("the archive cannot be read again");
  return std::unique_ptr<ByteSource>(new FileRangeSource(fd_, start_ + data_offset_, size));
}

Result<size_t> TarStream::Read(std::span<char> buf) {
  la_ssize_t n = archive_read_data(archive_, buf.data(), buf.size());
  if (n < 0) return std::unexpected(Failure(static_cast<int>(n)));
  return static_cast<size_t>(n);
}

Result<std::string_view> TarStream::ReadBlock() {
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(archive_, &data, &size, &offset);
    if (rc == ARCHIVE_EOF) return std::string_view();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(Failure(rc));
    if (size > 0) return std::string_view(static_cast<const char*>(data), size);
  }
}

ssize_t TarStream::ReadCallback(struct archive* a, void* self_arg, const void** out) {
  auto* self = static_cast<TarStream*>(self_arg);
  // What the library has consumed it never asks for again.
  const int64_t consumed = archive_filter_bytes(a, 0);
  if (consumed >= 0) self->Release(consumed);

  std::unique_ptr<char[]> data;
  if (!self->spare_.empty()) {
    data = std::move(self->spare_.back());
    self->spare_.pop_back();
  } else {
    data = std::make_unique<char[]>(kArchiveReadSize);
  }
  while (true) {
    ssize_t n = ::read(self->fd_, data.get(), kArchiveReadSize);
    if (n >= 0) {
      if (n == 0) self->eof_ = true;
      *out = data.get();
      if (n > 0) {
        if (self->scanner_)
          self->scanner_->Feed(std::string_view(data.get(), static_cast<size_t>(n)));
        self->blocks_.push_back(Block{self->bytes_read_, std::move(data), static_cast<size_t>(n)});
      } else {
        // Stays valid for the library until the next read, which is never.
        self->spare_.push_back(std::move(data));
      }
      self->bytes_read_ += n;
      if (self->on_read_ != nullptr) (*self->on_read_)(self->bytes_read_);
      return n;
    }
    if (errno == EINTR) continue;
    self->read_error_ = OsError("read", "archive", errno);
    self->spare_.push_back(std::move(data));
    archive_set_error(a, errno, "read failed");
    return -1;
  }
}

void TarStream::Release(int64_t offset) {
  while (!blocks_.empty() &&
         blocks_.front().offset + static_cast<int64_t>(blocks_.front().size) <= offset) {
    spare_.push_back(std::move(blocks_.front().data));
    blocks_.pop_front();
  }
  // Two spare blocks serve a steady stream; more would only hold memory.
  if (spare_.size() > 2) spare_.resize(2);
}

// The failure the tar reader reports, as an error: the archive file's own
// read error; an archive that ends inside an entry or header; or the tar
// library's complaint (also what a stream that is no tar at all gets).
Error TarStream::Failure(int rc) const {
  if (read_error_) return *read_error_;
  if (rc != ARCHIVE_RETRY && eof_ && entries_ > 0) return ErrUnexpectedEOF;
  const char* reason = archive_error_string(archive_);
  return Error(std::string("tar: ") + (reason ? reason : "unreadable archive"));
}

}  // namespace ferrobake
