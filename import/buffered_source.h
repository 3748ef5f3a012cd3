// A read buffer over a stream, for the decompressors: detection peeks at the
// leading bytes without consuming them, and the gzip readers take the
// buffered bytes in place.
//
// The buffer is taken from the process-wide 32 KiB read pool for the
// source's life and goes back when it is destroyed.  Reads of the underlying
// stream ask for at most the buffer's free space, except that a caller's
// Read of a whole buffer or more with nothing buffered goes straight through.
//
// Thread safety: one thread at a time.

#ifndef FERROBAKE_IMPORT_BUFFERED_SOURCE_H_
#define FERROBAKE_IMPORT_BUFFERED_SOURCE_H_

#include <cstddef>
#include <span>
#include <string_view>

#include "daemon/errors.h"
#include "import/buffer_pool.h"
#include "import/byte_source.h"

namespace ferrobake {

class BufferedSource final : public ByteSource {
 public:
  // Borrows src: it must outlive this source.
  explicit BufferedSource(ByteSource& src);

  // Up to n bytes without consuming them; fewer only at the end of the
  // stream.  A read failure of the stream is returned unchanged.
  // REQUIRES: n <= the buffer size.
  Result<std::string_view> Peek(size_t n);

  // The buffered bytes, reading the stream once when there are none; empty
  // only at the end of the stream.
  Result<std::string_view> Fill();

  // Drops the first n buffered bytes (at most all of them).
  void Consume(size_t n);

  Result<size_t> Read(std::span<char> out) override;

 private:
  void Compact();
  Status FillOnce();

  ByteSource& src_;
  PooledBuffer buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_BUFFERED_SOURCE_H_
