#include "import/tar_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "daemon/os_error.h"

namespace ferrobake {

namespace {

// Bytes asked of the archive file per read, at most.
constexpr size_t kArchiveReadSize = 1 << 20;

// The read size for an archive: kArchiveReadSize, or for a regular file with
// less left than that, enough for the rest of it in one read (in whole
// pages, and one byte more, so that the next read sees the end at once).  A
// small archive then takes no megabyte buffer that it cannot fill.
size_t ReadSizeFor(const struct stat& st, bool regular, int64_t start) {
  if (!regular || start < 0) return kArchiveReadSize;
  const int64_t left = std::max<int64_t>(st.st_size - start, 0);
  constexpr int64_t kPage = 4096;
  const int64_t wanted = (left + 1 + kPage - 1) / kPage * kPage;
  return static_cast<size_t>(std::min<int64_t>(wanted, kArchiveReadSize));
}

// How often a wait for the archive's bytes looks whether the run was
// cancelled: well inside the second a cancelled run may take to end.
constexpr int kCancelCheckMillis = 100;

// For a stream that is no tar archive: when its first bytes are those of a
// known compressed format, what was found and how to read it anyway.
std::string CompressionHint(std::string_view leading) {
  struct Format {
    std::string_view magic;
    const char* name;
    const char* decompress;
  };
  static constexpr Format kFormats[] = {
      {"\x1f\x8b", "gzip", "gunzip -c"},
      {"\x28\xb5\x2f\xfd", "zstd", "zstd -dc"},
      {std::string_view("\xfd"
                        "7zXZ\x00",
                        6),
       "xz", "xz -dc"},
      {"BZh", "bzip2", "bzip2 -dc"},
      {"\x04\x22\x4d\x18", "lz4", "lz4 -dc"},
  };
  for (const Format& f : kFormats) {
    if (!leading.starts_with(f.magic)) continue;
    return std::string(" (the file is ") + f.name +
           "-compressed; ferrobake reads an uncompressed tar: " + f.decompress +
           " FILE | ferrobake /dev/stdin OUTDIR)";
  }
  return "";
}

// The data GNU tar skips after an entry's headers: what they declare, but
// for hard links and directories, whose size field it ignores (a symbolic
// link's or a device's declared data it does skip, where the tar library
// and strict readers do not).
int64_t GnuTarSkips(const TarHeaderFacts& raw) {
  switch (raw.type) {
    case '1':
    case '5':
      return 0;
    default:
      return raw.size;
  }
}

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

TarStream::TarStream(int fd, const Context& ctx, const std::function<void(int64_t)>* on_read)
    : fd_(fd), ctx_(ctx), on_read_(on_read), archive_(archive_read_new()) {}

TarStream::~TarStream() { archive_read_free(archive_); }

Status TarStream::Open() {
  struct stat st {};
  start_ = ::lseek(fd_, 0, SEEK_CUR);
  rereadable_ = start_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  read_size_ = ReadSizeFor(st, rereadable_, start_);
  archive_read_support_format_tar(archive_);
  archive_read_support_format_gnutar(archive_);
  // An empty stream is an archive without entries, not a format error.
  archive_read_support_format_empty(archive_);
  int rc = archive_read_open(archive_, this, nullptr, &TarStream::ReadCallback, nullptr);
  if (rc == ARCHIVE_OK) return Ok();
  Error failure = Failure(rc);
  // A compressed archive is the likeliest stream that is no tar: say so,
  // and how to feed it to us, on the same line.
  if (!read_error_ && !blocks_.empty() && blocks_.front().offset == 0) {
    const Block& first = blocks_.front();
    std::string hint = CompressionHint(std::string_view(first.data.get(), first.size));
    if (!hint.empty()) failure = Error::OfKind(failure, failure.text() + hint);
  }
  return Fail(failure);
}

Result<TarEntry> TarStream::Next() {
  // The rest of the current entry is skipped here rather than inside the
  // library's header read, so that the blocks it passes through need not be
  // kept: the next header starts where the skip ends.
  if (in_entry_) {
    in_entry_ = false;
    int rc = archive_read_data_skip(archive_);
    if (rc != ARCHIVE_OK) return Fail(Failure(rc));
    FB_RETURN_IF_ERROR(CheckEntryEnd());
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
  if (rc == ARCHIVE_EOF) {
    // The library takes a zero block for the end even where the headers
    // before it declared that block as their data: a volume label whose
    // data is zeros hides the entries GNU tar reads after them.
    if (scanner->damage()) {
      return Fail(*scanner->damage(),
                  "tar: damaged header of " + Quote(scanner->damaged_header_name()));
    }
    return TarEntry{};
  }
  // A failed checksum comes back as a request to try again further on; the
  // archive is damaged all the same.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(Failure(rc));
  ++entries_;
  in_entry_ = true;

  const std::string name = EntryName(entry);
  const int64_t header = archive_read_header_position(archive_);
  const int64_t data = archive_filter_bytes(archive_, 0);
  auto raw = header == header_start_
                 ? scanner->Finish(data - header)
                 : Result<TarHeaderFacts>(Fail("headers do not start where the last entry ended"));
  if (!raw) {
    // What the library warned about (too many extension headers, say) is
    // likely why it framed the headers as it did.
    const char* warning = rc == ARCHIVE_WARN ? archive_error_string(archive_) : nullptr;
    Error cause = warning ? Error::OfKind(raw.error(), raw.error().text() + " (" + warning + ")")
                          : raw.error();
    return Fail(cause, "tar: damaged header of " + Quote(name));
  }
  // A warning means the library dropped or reread part of the headers (an
  // oversized or malformed PAX record, a name it could not convert), so the
  // entry may not be the one other readers see.
  if (rc == ARCHIVE_WARN) {
    const char* warning = archive_error_string(archive_);
    return Fail("tar: damaged header of " + Quote(name) + ": " +
                (warning ? warning : "the tar library warned about it"));
  }
  // The library takes a regular file's size from the old GNU "realsize"
  // field whatever the entry's type, where GNU tar reads it only for sparse
  // files, and makes up zeros after the data up to that size.  Every reader
  // of the declared data must see the same file.  (Sparse entries are
  // refused by the reader, with their own line.)
  if (!raw->sparse && archive_entry_filetype(entry) == AE_IFREG &&
      archive_entry_hardlink(entry) == nullptr && archive_entry_size_is_set(entry) &&
      archive_entry_size(entry) != raw->size) {
    return Fail("tar: damaged header of " + Quote(name) + ": the tar library reads " +
                std::to_string(archive_entry_size(entry)) +
                " bytes of data where the header declares " + std::to_string(raw->size));
  }
  data_offset_ = data;
  entry_name_ = name;
  entry_raw_ = *raw;
  entry_data_read_ = 0;
  return TarEntry{entry, *raw};
}

Status TarStream::CountEntryData(size_t n) {
  entry_data_read_ += static_cast<int64_t>(n);
  if (entry_data_read_ <= entry_raw_.size) return Ok();
  return Fail("tar: damaged header of " + Quote(entry_name_) +
              ": the tar library gives more than the " + std::to_string(entry_raw_.size) +
              " bytes of data the header declares");
}

Status TarStream::CheckEntryEnd() const {
  constexpr int64_t kBlock = kTarBlockSize;
  const int64_t gnu = GnuTarSkips(entry_raw_);
  const int64_t skipped = archive_filter_bytes(archive_, 0) - data_offset_;
  // Whole blocks, counted without the overflow that rounding a size near
  // the 64-bit limit up would meet.
  const auto blocks = [](int64_t n) { return n / kBlock + (n % kBlock != 0 ? 1 : 0); };
  if (skipped >= 0 && skipped % kBlock == 0 && skipped / kBlock == blocks(gnu)) return Ok();
  const char type = entry_raw_.type;
  const bool old_style_directory = (type == '0' || type == '\0') && entry_name_.ends_with('/');
  const std::string kind = old_style_directory ? std::string("an old-style directory")
                                               : "an entry of type " + Quote(std::string(1, type));
  return Fail("tar: damaged header of " + Quote(entry_name_) + ": " + kind + " with " +
              std::to_string(entry_raw_.size) + " bytes of data (GNU tar skips " +
              (gnu > 0 ? "them" : "none") + ", the tar library " + std::to_string(skipped) +
              " bytes)");
}

Status TarStream::WaitReadable() const {
  for (;;) {
    if (ctx_.cancelled()) return Fail(ErrCanceled);
    pollfd ready{fd_, POLLIN, 0};
    const int n = ::poll(&ready, 1, kCancelCheckMillis);
    // Bytes, the end, or an error: the read that follows tells which.
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return Fail(OsError("poll", "archive", errno));
  }
}

Result<std::unique_ptr<ByteSource>> TarStream::Reread(int64_t size) const {
  if (!rereadable_) return Fail("the archive cannot be read again");
  return std::unique_ptr<ByteSource>(new FileRangeSource(fd_, start_ + data_offset_, size));
}

Result<size_t> TarStream::Read(std::span<char> buf) {
  la_ssize_t n = archive_read_data(archive_, buf.data(), buf.size());
  if (n < 0) return Fail(Failure(static_cast<int>(n)));
  FB_RETURN_IF_ERROR(CountEntryData(static_cast<size_t>(n)));
  return static_cast<size_t>(n);
}

Result<std::string_view> TarStream::ReadBlock() {
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(archive_, &data, &size, &offset);
    if (rc == ARCHIVE_EOF) return std::string_view();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(Failure(rc));
    if (size > 0) {
      FB_RETURN_IF_ERROR(CountEntryData(size));
      return std::string_view(static_cast<const char*>(data), size);
    }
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
    // Not zero-filled: every byte the library sees is read into it first.
    data = std::make_unique_for_overwrite<char[]>(self->read_size_);
  }
  while (true) {
    // A pipe that stops sending or a FIFO with no writer yet is waited for
    // here, where a cancellation ends the wait, and never inside read().
    if (Status ready = self->WaitReadable(); !ready) {
      self->read_error_ = ready.error();
      self->spare_.push_back(std::move(data));
      archive_set_error(a, ECANCELED, "read cancelled");
      return -1;
    }
    ssize_t n = ::read(self->fd_, data.get(), self->read_size_);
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
    if (errno == EINTR || errno == EAGAIN) continue;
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
