// The built-in gzip reader: zlib over a buffered stream, its output straight
// into the caller's buffer.  Concatenated gzip members read as one stream, as
// gzip itself does.
//
// Thread safety: one thread at a time.

#ifndef FERROBAKE_IMPORT_GZIP_READER_H_
#define FERROBAKE_IMPORT_GZIP_READER_H_

#include <memory>

#include "daemon/errors.h"
#include "import/buffered_source.h"
#include "import/compression.h"

namespace ferrobake {

// A reader of the gzip stream in, whose first member's header is read here:
// a damaged or cut header fails with "gzip: invalid header" (or
// ErrUnexpectedEOF).  Damaged data fails a later Read with "gzip: invalid
// checksum" or "flate: corrupt input: ...".
Result<std::unique_ptr<DecompressReader>> NewGzipReader(std::unique_ptr<BufferedSource> in);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_GZIP_READER_H_
