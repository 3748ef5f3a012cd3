// The external gzip decompressor: "unpigz -d -c" with its standard input fed
// from the stream by one thread, its error output collected by another, and
// its standard output read directly by Read.
//
// Thread safety: one thread at a time uses the reader; its two helper threads
// end when the reader is closed or the program ends.

#ifndef FERROBAKE_IMPORT_UNPIGZ_READER_H_
#define FERROBAKE_IMPORT_UNPIGZ_READER_H_

#include <memory>
#include <string>

#include "daemon/errors.h"
#include "import/buffered_source.h"
#include "import/compression.h"

namespace ferrobake {

// Starts the program at path over the stream in.  A start failure returns
// "fork/exec unpigz: reason".  When the program ends with a failure, Read
// returns "exit status N: ERRORS" or "signal: NAME: ERRORS" with everything
// it wrote to its error output; a read failure of the stream is returned
// after a clean end.  Close kills the program if it still runs.
Result<std::unique_ptr<DecompressReader>> NewUnpigzReader(std::unique_ptr<BufferedSource> in,
                                                          const std::string& path);

// The start failure for an unpigz that is not there.
Error UnpigzStartError(int err);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_UNPIGZ_READER_H_
