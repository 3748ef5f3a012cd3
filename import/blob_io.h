// The blob routines every other part of the tool calls: WriteBlob, OpenWriter
// (with back-off while a ref is busy), Copy (resume, chunking, commit),
// ReadBlob and NewReader.
//
// Writing streams the source in 1 MiB chunks (one WRITE per full chunk)
// through two pooled buffers, one chunk read ahead while the daemon answers
// the WRITE of the other; a source that holds its bytes in memory goes in one
// WRITE (unless it is over 8 MiB, too close to the connection's 16 MiB
// message limit: then it is sent in 1 MiB chunks too).
// Reading a whole blob costs one Info and one Read stream.
//
// Thread safety: the routines may run on several threads at once, each with
// its own writer and source.  Nothing here starts a thread.

#ifndef FERROBAKE_IMPORT_BLOB_IO_H_
#define FERROBAKE_IMPORT_BLOB_IO_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "import/byte_source.h"
#include "import/content_store.h"

namespace ferrobake {

// Writes one blob from source under ref, verified against desc's size and
// digest when they are given (size 0 and an empty digest mean unknown).
// Succeeds without reading the source when the daemon already holds desc's
// digest; a commit answered "already exists" also counts as success.
// What lets a blob of unknown digest resume bytes held under its ref: the
// digest of every byte the source gave (asked for once it has ended), and a
// fresh source over the same bytes from the first (asked for at most once).
struct ResumeCheck {
  std::function<std::string()> digest;
  std::function<Result<std::unique_ptr<ByteSource>>()> reread;
};

// Failures: "failed to open writer: ...", or Copy's failures.  A partial
// ingest is left under ref for the next write to resume.  Bytes held under
// ref may be another source's (a stopped write of another archive's entry of
// the same name), so they count only once proven to be this source's start:
//   - desc names a digest: the commit checks the whole blob against it;
//   - check is given: the commit checks the whole blob against the digest of
//     the whole source; when it refuses, or the source ends before the held
//     bytes, the ingest is dropped (Abort) and the blob written again from
//     check->reread(), now with its digest known;
//   - neither: the held bytes are dropped and the blob written from its
//     first byte.
Status WriteBlob(const Context& ctx, const ContentStore& store, const std::string& ref,
                 ByteSource& source, const Descriptor& desc,
                 const std::vector<CommitOpt>& opts = {}, const ResumeCheck* check = nullptr);

// The wait between two attempts of OpenWriter; returns true when ctx was
// cancelled during it.  Replaceable so tests can watch the waits.
using BackoffSleep = std::function<bool(const Context& ctx, std::chrono::milliseconds wait)>;

// ContentStore::Writer, retried while the daemon answers ErrUnavailable (the
// ref is busy): before attempt n+1 it waits a random whole number of
// milliseconds below 16, 32, 64, ..., 1024, then below 2048 for every later
// attempt.  There is no limit on attempts while the connection is up; a
// cancelled ctx, or a connection that is down (the daemon is gone), ends the
// waiting and returns the last ErrUnavailable failure.  Any other failure is
// returned at once.
Result<std::unique_ptr<ContentWriter>> OpenWriter(const Context& ctx, const ContentStore& store,
                                                  const std::vector<WriterOpt>& opts,
                                                  const BackoffSleep& sleep = {});

// Copies source into writer and commits it with size, expected and opts.
// Asks the daemon where the ingest stands and skips that many bytes of the
// source first (seek, read at a position, or read and drop).  Failures:
// "failed to get status: error getting writer status: ...", "unable to
// resume write to <ref>: ...", "failed to copy: ..." (wrapping "failed to
// send write: ..." or "short write" or the source's error), "failed commit on
// ref \"<ref>\": ..." (": context canceled", of ErrCanceled, whatever the
// daemon answered, once ctx is cancelled); a commit answered
// ErrAlreadyExists is success.  Does
// not close the writer.  A plain stream is read up to one chunk ahead of the
// daemon's answers, so a copy that fails on an answer may have read up to
// 1 MiB of the source that it did not send.
Status Copy(const Context& ctx, ContentWriter& writer, ByteSource& source, int64_t size,
            const std::string& expected, const std::vector<CommitOpt>& opts = {});

// The whole blob named by desc.digest, as long as the daemon says it is (not
// desc.size).  Only documents are read whole, so a blob larger than
// kMaxJsonDocumentBytes is refused before any byte is read ("blob DIGEST
// (MEDIA TYPE) of N bytes is larger than the 8 MiB a document may take").  A stream that ends
// early fails with ErrUnexpectedEOF; other read failures are returned
// unmapped; an Info failure is returned mapped.
Result<std::string> ReadBlob(const Context& ctx, const ContentStore& store, const Descriptor& desc);

// A sequential source over bytes 0 to reader.Size() of reader: each Read is
// one ReadAt at the current position asking for at most the bytes left; at
// the end it returns 0 without asking.  It can also read at a position.
// Borrows reader, which must outlive the source.
std::unique_ptr<ByteSource> NewReader(PositionedReader& reader);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_BLOB_IO_H_
