// Sources of bytes: what a blob copy reads from and what the decompressors
// wrap.
//
// A ByteSource is a sequential reader.  Some sources can do more, and the copy
// into the content store uses that to resume an interrupted ingest cheaply:
//   - "can seek": the read position can be set from the start (a file);
//   - "can read at a position": bytes can be read at any offset without moving
//     the read position (a file, a blob of the content store);
//   - "holds its remaining bytes in memory": the rest of the source can be
//     taken whole, so it travels in one message instead of in chunks.
// A plain stream (a pipe, a tar entry) has none of these.
//
// A PositionedReader reads at offsets only and knows its size (a blob of the
// content store); NewReader (blob_io.h) turns one into a ByteSource.
//
// Thread safety: a source is used by one thread at a time.  The sources here
// keep no process-wide state.

#ifndef FERROBAKE_IMPORT_BYTE_SOURCE_H_
#define FERROBAKE_IMPORT_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/errors.h"

namespace ferrobake {

// The outcome of a read at a position: how many bytes were placed and, when
// fewer than asked for, why (ErrEOF at the end of the data).  A read may
// return a count and an error together.
struct ReadAtResult {
  size_t count = 0;
  std::optional<Error> error;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to buf.size() bytes into buf.  On success returns the count,
  // which is 0 only at the end of the source (or for an empty buf).  On
  // failure returns the error; bytes read before a failure are returned first
  // and the failure by the next call.
  virtual Result<size_t> Read(std::span<char> buf) = 0;

  // "Can seek": Seek(offset) moves the read position to offset bytes from the
  // start and returns the position the source reports afterwards.
  virtual bool CanSeek() const { return false; }
  virtual Result<int64_t> Seek(int64_t offset);

  // "Can read at a position": reads at offset (from the start of the source)
  // without moving the read position.
  virtual bool CanReadAt() const { return false; }
  virtual ReadAtResult ReadAt(std::span<char> buf, int64_t offset);

  // "Holds its remaining bytes in memory": TakeRemaining() returns every byte
  // from the read position to the end and leaves the source at its end.
  virtual bool HoldsRemainingInMemory() const { return false; }
  virtual std::string TakeRemaining();
};

// A positioned reader of a known size.
class PositionedReader {
 public:
  virtual ~PositionedReader() = default;
  // Fills buf from offset.  Returns buf.size() with no error when buf was
  // filled; otherwise the count placed and the error that stopped it.
  virtual ReadAtResult ReadAt(std::span<char> buf, int64_t offset) = 0;
  // The size in bytes.
  virtual int64_t Size() const = 0;
  // Releases what the reader holds.
  virtual Status Close() = 0;
};

// A source over bytes held in memory: it can seek, read at a position and
// hands over its remaining bytes whole.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}

  Result<size_t> Read(std::span<char> buf) override;
  bool CanSeek() const override { return true; }
  Result<int64_t> Seek(int64_t offset) override;
  bool CanReadAt() const override { return true; }
  ReadAtResult ReadAt(std::span<char> buf, int64_t offset) override;
  bool HoldsRemainingInMemory() const override { return true; }
  std::string TakeRemaining() override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A plain sequential source over a file descriptor (a pipe, a socket or a
// file read front to back).  Borrows fd: the caller keeps it open while the
// source is used and closes it afterwards.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // Fails with "read: reason" on a read error; retries on EINTR.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

// Reads from source until buf is full or the source ends; returns the count.
// A failure of the source is returned (the bytes read before it are lost to
// the caller, which is fine for every use here: the copy stops).
Result<size_t> ReadFull(ByteSource& source, std::span<char> buf);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_BYTE_SOURCE_H_
