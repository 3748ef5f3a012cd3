// A tar archive read once, front to back, from a borrowed file descriptor:
// the entries one after the other, each with the tar library's view of it
// (name, link target, size) and what its raw header blocks say (type flag,
// sparse or not), and the current entry's data as a stream.
//
// Only the tar formats are read (ustar, PAX, GNU, old-style), and nothing is
// decompressed: a compressed archive is not a tar stream.  Damage ends the
// reading: a header whose checksum fails, a size field that is no number,
// headers the library framed other than their size fields say, any warning
// the library gives about a header (it keeps only the text of its last one,
// so none can be waved through as harmless), and an entry after which the
// library skips other than GNU tar does.  So every archive read to its end
// holds the entries that GNU tar lists, and strict POSIX readers agree.
//
// Waiting for the archive never blocks beyond the run's cancellation: a
// read waits until the descriptor has bytes (or its end) or the run is
// cancelled, so a pipe that stops sending or a FIFO that nobody opens for
// writing cannot hold the run.
//
// The archive is read in 1 MiB blocks, each kept until the library has
// consumed it.  While the library reads an entry's headers, every byte of
// them also goes past a scanner of our own; so beyond the library's own
// buffers the stream holds one or two blocks and one extension header's PAX
// records.
//
// Thread safety: a TarStream belongs to one thread.

#ifndef FERROBAKE_IMPORT_TAR_STREAM_H_
#define FERROBAKE_IMPORT_TAR_STREAM_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/context.h"
#include "daemon/errors.h"
#include "import/byte_source.h"
#include "import/tar_headers.h"

struct archive;
struct archive_entry;

namespace ferrobake {

struct TarEntry {
  // The library's view of the entry; nullptr after the last entry.  Valid
  // until the next call of Next.
  archive_entry* entry = nullptr;
  // What the entry's raw header blocks say.
  TarHeaderFacts raw;
};

class TarStream {
 public:
  // on_read, when set, is borrowed and told the bytes read so far after
  // every read of the archive file.  A wait for the archive's bytes ends
  // with ErrCanceled once ctx is cancelled.  fd may be non-blocking.
  TarStream(int fd, const Context& ctx, const std::function<void(int64_t)>* on_read);
  ~TarStream();
  TarStream(const TarStream&) = delete;
  TarStream& operator=(const TarStream&) = delete;

  // Starts reading; fails with "tar: <reason>" when the stream is no tar
  // archive (an empty stream is one without entries).
  Status Open();

  // Skips what is left of the current entry and reads the next header.
  // Fails with the archive file's read error; "unexpected EOF"
  // (ErrUnexpectedEOF) when the archive ends inside an entry or header;
  // "tar: <reason>" for the library's complaints ("tar: Damaged tar
  // archive" for a failed checksum among them); "tar: damaged header of %q:
  // <reason>" when the entry's raw header blocks cannot be read, when the
  // library warns about them, and, naming the entry before, when the library
  // skipped other than GNU tar skips after that entry's headers (an
  // old-style directory with data, say); ErrCanceled when the run was
  // cancelled while waiting for the archive.
  Result<TarEntry> Next();

  // Reads up to buf.size() bytes of the current entry's data; 0 at its end.
  Result<size_t> Read(std::span<char> buf);

  // The next piece of the current entry's data where it lies in the
  // archive's read buffers, without copying; empty at the entry's end.  The
  // view is valid until the next call on the stream.  Fails as Read does.
  // An entry is read either with Read or with ReadBlock, not both.
  Result<std::string_view> ReadBlock();

  // Whether an entry's data can be read a second time, from the archive
  // file at its place: true for a regular file.  An entry whose resumed
  // ingest proves foreign is then written again from its start.
  bool rereadable() const { return rereadable_; }

  // A fresh source over the first size bytes of the current entry's data,
  // read from the file at their place without moving the descriptor's own
  // position; fails when the archive is not rereadable().  The source
  // borrows the descriptor.
  Result<std::unique_ptr<ByteSource>> Reread(int64_t size) const;

 private:
  // One read of the archive file, kept while its bytes may be needed.
  struct Block {
    int64_t offset;  // of its first byte in the archive
    std::unique_ptr<char[]> data;
    size_t size;
  };

  static ssize_t ReadCallback(struct archive* a, void* self_arg, const void** out);
  // Drops the blocks that end at or before offset.
  void Release(int64_t offset);
  Error Failure(int rc) const;
  // Whether the library stands where GNU tar would after the current entry.
  Status CheckEntryEnd() const;
  // Waits until the archive has bytes to read, its end or an error.
  Status WaitReadable() const;
  // Counts n more bytes of the current entry's data; fails once they go
  // past what its header declares.
  Status CountEntryData(size_t n);

  int fd_;
  Context ctx_;
  const std::function<void(int64_t)>* on_read_;
  struct archive* archive_;
  std::deque<Block> blocks_;
  std::vector<std::unique_ptr<char[]>> spare_;
  size_t read_size_ = 0;  // of every block; set by Open
  int64_t bytes_read_ = 0;
  // While the library reads a header: where it starts, and the scanner that
  // is shown every byte of the archive from there on.
  int64_t header_start_ = 0;
  std::optional<TarHeaderScanner> scanner_;
  bool in_entry_ = false;
  bool eof_ = false;
  size_t entries_ = 0;
  std::optional<Error> read_error_;
  off_t start_ = -1;  // the file offset the archive starts at
  bool rereadable_ = false;
  int64_t data_offset_ = 0;  // of the current entry's data, from the archive's start
  // The current entry's name and raw headers, for the check after it.
  std::string entry_name_;
  TarHeaderFacts entry_raw_;
  // Of the current entry's data, what Read and ReadBlock have given.
  int64_t entry_data_read_ = 0;
};

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_TAR_STREAM_H_
