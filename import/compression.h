// Compression detection, decompression and compression of layer streams.
//
// DecompressStream looks at the first bytes of a stream and returns a reader
// of the uncompressed bytes together with the kind found.  Only gzip is
// recognised; everything else (bzip2, xz, zstd included) passes through as
// uncompressed.  Gzip is decompressed either by the built-in zlib reader or by
// the external program "unpigz" (faster on big layers); the choice is made
// once per process, on the first gzip stream: unpigz when it is found on the
// search path, unless CONTAINERD_DISABLE_PIGZ holds a true boolean.
//
// This file holds detection and the choice; the readers live in
// gzip_reader.h and unpigz_reader.h, the writers in compress_stream.cc.
//
// Thread safety: the decompressor choice and the buffer pool are safe to use
// from several threads.  One reader or writer is used by one thread at a
// time.  An unpigz reader runs two helper threads of its own (one feeds the
// program's input from the stream, one collects its error output); they end
// when the reader is closed.

#ifndef FERROBAKE_IMPORT_COMPRESSION_H_
#define FERROBAKE_IMPORT_COMPRESSION_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/errors.h"
#include "import/byte_sink.h"
#include "import/byte_source.h"

namespace ferrobake {

enum class Compression { kUncompressed = 0, kGzip = 1 };

// "gz" for kGzip, "" for anything else.
std::string_view Extension(Compression kind);

// kGzip when leading starts with 1F 8B 08, else kUncompressed (also for fewer
// than three bytes).
Compression DetectCompression(std::string_view leading);

// A reader of uncompressed bytes; ByteSource::Read yields them.  Must be
// closed (destroying it closes it).
class DecompressReader : public ByteSource {
 public:
  virtual Compression kind() const = 0;
  // Stops the decompression: an unpigz program is killed and reaped, helper
  // threads are joined, the read buffer goes back to its pool.  Returns no
  // error for a stream stopped early.
  virtual Status Close() = 0;
};

// Reads the first 10 bytes of stream (fewer for a shorter stream, which is no
// error) through a pooled 32 KiB buffer and returns a reader for the kind
// found.  A read failure of the stream is returned unchanged; a damaged gzip
// header is returned when the built-in reader is in use.  Borrows stream: it
// must outlive the reader's Close.
Result<std::unique_ptr<DecompressReader>> DecompressStream(ByteSource& stream);

// The gzip decompressors.  DecompressStream uses the process-wide choice;
// tests and benchmarks name one.
enum class GzipDecompressor { kBuiltin, kUnpigz };
Result<std::unique_ptr<DecompressReader>> DecompressStreamWith(ByteSource& stream,
                                                               GzipDecompressor gzip);

// The decompressor choice from its inputs: the path of unpigz found on the
// search path (none: built-in) and the value of CONTAINERD_DISABLE_PIGZ (none
// or empty: unpigz; "1", "t", "T", "TRUE", "true", "True": built-in; "0", "f",
// "F", "FALSE", "false", "False": unpigz; anything else logs the warning
// "could not parse CONTAINERD_DISABLE_PIGZ: <value>" and uses unpigz).
GzipDecompressor ChooseGzipDecompressor(const std::optional<std::string>& unpigz_path,
                                        const std::optional<std::string>& disable_pigz);

// A compressing writer over sink.  kGzip: gzip at the default level; each
// chunk the compressor emits is one Write to sink; Close finishes the gzip
// stream (it does not close sink).  kUncompressed: writes pass through and
// Close closes nothing.  Any other kind: "unsupported compression format %s"
// with the kind's extension.  Borrows sink.
Result<std::unique_ptr<ByteSink>> CompressStream(ByteSink& sink, Compression kind);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_COMPRESSION_H_
