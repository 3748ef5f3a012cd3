#include "import/blob_io.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "daemon/json_reader.h"
#include "daemon/random.h"
#include "import/buffer_pool.h"

namespace ferrobake {

namespace {

// The largest in-memory rest sent as one WRITE: well below the 16 MiB
// message limit of the connection, leaving room for the other fields.
constexpr size_t kMaxSingleWrite = 8 << 20;

// How often WriteBlob drops bytes it cannot check before giving up: only
// another writer refilling the same ref in between makes it try again.
constexpr int kMaxUnprovenRestarts = 100;

// A window [base, limit) of something that reads at positions, read front to
// back.  The window may reach past the end of the data: a read that comes
// back short with ErrEOF ends the source.
class SectionSource final : public ByteSource {
 public:
  using ReadAtFn = std::function<ReadAtResult(std::span<char>, int64_t)>;
  SectionSource(ReadAtFn read_at, int64_t base, int64_t limit)
      : read_at_(std::move(read_at)), base_(base), off_(base), limit_(limit) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (pending_) return Fail(*std::exchange(pending_, std::nullopt));
    if (off_ >= limit_ || buf.empty()) return 0;
    uint64_t left = static_cast<uint64_t>(limit_ - off_);
    if (buf.size() > left) buf = buf.first(static_cast<size_t>(left));
    ReadAtResult r = read_at_(buf, off_);
    off_ += static_cast<int64_t>(r.count);
    if (r.error && !r.error->Is(ErrEOF)) {
      if (r.count == 0) return Fail(*r.error);
      pending_ = r.error;  // handed out by the next Read
    }
    return r.count;
  }

  bool CanReadAt() const override { return true; }
  ReadAtResult ReadAt(std::span<char> buf, int64_t offset) override {
    if (offset < 0 || offset >= limit_ - base_) return {0, ErrEOF};
    int64_t off = base_ + offset;
    uint64_t left = static_cast<uint64_t>(limit_ - off);
    bool clipped = buf.size() > left;
    if (clipped) buf = buf.first(static_cast<size_t>(left));
    ReadAtResult r = read_at_(buf, off);
    if (clipped && !r.error) r.error = ErrEOF;
    return r;
  }

 private:
  ReadAtFn read_at_;
  int64_t base_;
  int64_t off_;
  int64_t limit_;
  std::optional<Error> pending_;
};

int64_t AddClamped(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + b;
}

// Moves source past offset bytes so that a resumed ingest continues where
// the daemon stands.  Returns the source to copy from: source itself, or a
// window over it from offset on (kept alive through holder).
// *ended_early is set when a plain stream ended before offset bytes.
Result<ByteSource*> SeekSource(ByteSource& source, int64_t offset, int64_t size,
                               std::unique_ptr<ByteSource>& holder, bool* ended_early) {
  if (source.CanSeek()) {
    Result<int64_t> pos = source.Seek(offset);
    std::string what = "failed to seek to offset " + std::to_string(offset);
    if (!pos) return Fail(pos.error(), std::move(what));
    if (*pos != offset) return Fail(std::move(what));
    return &source;
  }
  if (source.CanReadAt() && size > offset) {
    holder = std::make_unique<SectionSource>(
        [&source](std::span<char> buf, int64_t off) { return source.ReadAt(buf, off); }, offset,
        AddClamped(offset, size));
    return holder.get();
  }
  // A plain stream: read the bytes the daemon already holds and drop them.
  PooledBuffer buf = BufferPool::Copy().Get();
  int64_t dropped = 0;
  while (dropped < offset) {
    size_t want = static_cast<size_t>(std::min<int64_t>(offset - dropped, buf.size()));
    Result<size_t> n = source.Read(std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error(), "failed to discard to offset");
    if (*n == 0) break;
    dropped += static_cast<int64_t>(*n);
  }
  if (dropped != offset) {
    *ended_early = true;
    return Fail("unable to discard to offset");
  }
  return &source;
}

// What one fill of a copy buffer got: the bytes placed, and whether the
// source ended or failed after them.
struct Chunk {
  size_t size = 0;
  bool ended = false;
  std::optional<Error> error;
  bool last() const { return ended || error.has_value(); }
};

// Reads from source until buf is full, the source ends or a read fails.
Chunk Fill(ByteSource& source, std::span<char> buf) {
  Chunk c;
  while (c.size < buf.size()) {
    Result<size_t> n = source.Read(buf.subspan(c.size));
    if (!n) {
      c.error = n.error();
      break;
    }
    if (*n == 0) {
      c.ended = true;
      break;
    }
    c.size += *n;
  }
  return c;
}

// Closes the writer on a way out that leaves a write waiting for its answer
// (only a thrown allocation failure takes one): the connection lets go of
// the payload before the buffer under it goes back to the pool.
class InFlightGuard {
 public:
  explicit InFlightGuard(ContentWriter& writer) : writer_(writer) {}
  ~InFlightGuard() {
    if (writer_.write_in_flight()) (void)writer_.Close();
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  ContentWriter& writer_;
};

// Sends the whole of source to writer: one WRITE for a source that holds its
// bytes in memory, else one WRITE per full 1 MiB pooled buffer (the last one
// shorter).  Bytes read before a read failure are still sent.
//
// A stream is read one chunk ahead of the daemon: while the daemon takes in
// and answers the WRITE of one buffer, the next chunk is read (and hashed,
// by a source that hashes) into a second buffer, which goes out as soon as
// that answer has come.  The stream still carries each request only after
// the answer to the one before, and a failed answer ends the copy before the
// chunk read ahead is sent.  A source found to end before the first buffer
// is full never takes the second.
Status CopyChunks(ContentWriter& writer, ByteSource& source) {
  if (source.HoldsRemainingInMemory()) {
    std::string rest = source.TakeRemaining();
    if (rest.empty()) return Ok();
    if (rest.size() <= kMaxSingleWrite) {
      FB_RETURN_IF_ERROR(writer.Write(rest));
      return Ok();
    }
    // Too big for one message under the connection's message limit: it
    // would only be refused, so it goes in chunks like a stream.
    const size_t chunk = BufferPool::Copy().buffer_size();
    for (size_t at = 0; at < rest.size(); at += chunk) {
      FB_RETURN_IF_ERROR(writer.Write(std::string_view(rest).substr(at, chunk)));
    }
    return Ok();
  }
  PooledBuffer first = BufferPool::Copy().Get();
  std::optional<PooledBuffer> second;
  // Declared after the buffers, so it runs before they are given back.
  InFlightGuard guard(writer);
  std::span<char> sending(first.data(), first.size());
  std::span<char> reading;
  Chunk chunk = Fill(source, sending);
  while (chunk.size > 0) {
    FB_RETURN_IF_ERROR(writer.StartWrite(std::string_view(sending.data(), chunk.size)));
    Chunk next;
    if (!chunk.last()) {
      if (!second) {
        second.emplace(BufferPool::Copy().Get());
        reading = std::span<char>(second->data(), second->size());
      }
      next = Fill(source, reading);
    }
    FB_RETURN_IF_ERROR(writer.FinishWrite());
    if (chunk.last()) break;
    std::swap(sending, reading);
    chunk = std::move(next);
  }
  if (chunk.error) return Fail(*chunk.error);
  return Ok();
}

// Copy, with the expected digest asked for only when the source has been
// read.  When not_its_start is given, it is set when the daemon held bytes
// under the ref that prove not to be the source's start: the source ended
// before them, or the commit refused the whole.
Status CopyImpl(const Context& ctx, ContentWriter& writer, ByteSource& source, int64_t size,
                const std::function<std::string()>& expected, const std::vector<CommitOpt>& opts,
                bool* not_its_start) {
  Result<WriteStatus> ws = writer.Stat();
  if (!ws) return Fail(ws.error(), "failed to get status");

  ByteSource* from = &source;
  std::unique_ptr<ByteSource> window;
  const bool resumed = ws->offset > 0;
  if (resumed) {
    bool ended_early = false;
    Result<ByteSource*> r = SeekSource(source, ws->offset, size, window, &ended_early);
    if (!r) {
      if (ended_early && not_its_start != nullptr) *not_its_start = true;
      return Fail(r.error(), "unable to resume write to " + writer.ref());
    }
    from = *r;
  }

  Status copied = CopyChunks(writer, *from);
  if (!copied) return Fail(copied.error(), "failed to copy");

  Status committed = writer.Commit(ctx, size, expected(), opts);
  if (!committed) {
    // Someone else finished the same blob first: the content is there.
    if (committed.error().Is(ErrAlreadyExists)) return Ok();
    // A run stopped meanwhile ends here whatever the answer was: a refusal
    // that came just before the signal would otherwise be written again
    // (held bytes of another source) or read as the run's failure.
    if (ctx.cancelled()) return Fail(ErrCanceled, "failed commit on ref " + Quote(writer.ref()));
    // A refusal of the bytes, not a lost connection or an interrupted run.
    const Error& e = committed.error();
    const bool refused = !e.Is(ErrUnavailable) && !e.Is(ErrCanceled) && !e.Is(ErrDeadlineExceeded);
    if (resumed && refused && not_its_start != nullptr) *not_its_start = true;
    return Fail(committed.error(), "failed commit on ref " + Quote(writer.ref()));
  }
  return Ok();
}

// Drops the ingest under ref.  Not found: someone else finished or dropped
// it meanwhile.  Unavailable: someone else holds the ref now, and the next
// open waits for it.
Status DropIngest(const Context& ctx, const ContentStore& store, const std::string& ref) {
  Status aborted = store.Abort(ctx, ref);
  if (!aborted && !aborted.error().Is(ErrNotFound) && !aborted.error().Is(ErrUnavailable)) {
    return Fail(aborted.error(), "failed to drop unchecked ingest " + Quote(ref));
  }
  return Ok();
}

}  // namespace

Status WriteBlob(const Context& ctx, const ContentStore& store, const std::string& ref,
                 ByteSource& source, const Descriptor& desc, const std::vector<CommitOpt>& opts,
                 const ResumeCheck* check) {
  // Bytes held under the ref may be another source's: an earlier run on
  // another archive with an entry of the same name, stopped halfway.  With
  // an expected digest the commit proves the whole blob.  Without one they
  // are resumed only when the digest of the whole source, known once it has
  // been read, can be made the commit's expected digest, and the source read
  // again should they turn out not to be its start.  Otherwise they are
  // dropped and the blob is written from its first byte.
  const bool checked_later =
      desc.digest.empty() && check != nullptr && check->digest && check->reread;
  Result<std::unique_ptr<ContentWriter>> writer;
  for (int attempt = 0;; ++attempt) {
    writer = OpenWriter(ctx, store, {content::WithRef(ref), content::WithDescriptor(desc)});
    if (!writer) {
      // The daemon holds the digest already: nothing to send.
      if (writer.error().Is(ErrAlreadyExists)) return Ok();
      return Fail(writer.error(), "failed to open writer");
    }
    if (!desc.digest.empty() || checked_later || (*writer)->offset() == 0) break;
    (void)(*writer)->Close();
    writer->reset();
    if (attempt >= kMaxUnprovenRestarts) {
      return Fail("failed to open writer: ingest " + Quote(ref) +
                  " keeps bytes that cannot be checked after " + std::to_string(attempt) +
                  " attempts to drop them");
    }
    FB_RETURN_IF_ERROR(DropIngest(ctx, store, ref));
  }
  // An ingest that starts empty is committed as it always was, without an
  // expected digest when none is known.
  if (!checked_later || (*writer)->offset() == 0) {
    Status s = Copy(ctx, **writer, source, desc.size, desc.digest, opts);
    (void)(*writer)->Close();
    return s;
  }
  bool not_its_start = false;
  Status s = CopyImpl(ctx, **writer, source, desc.size, check->digest, opts, &not_its_start);
  (void)(*writer)->Close();
  if (s || !not_its_start) return s;
  // The held bytes were not this source's start.  The source has been read
  // to its end, so its digest is known: drop them and write it all again,
  // now checked at the commit like any blob of known digest.
  Descriptor known = desc;
  known.digest = check->digest();
  FB_RETURN_IF_ERROR(DropIngest(ctx, store, ref));
  FB_ASSIGN_OR_RETURN(std::unique_ptr<ByteSource> again, check->reread());
  return WriteBlob(ctx, store, ref, *again, known, opts);
}

Result<std::unique_ptr<ContentWriter>> OpenWriter(const Context& ctx, const ContentStore& store,
                                                  const std::vector<WriterOpt>& opts,
                                                  const BackoffSleep& sleep) {
  uint64_t retry = 16;
  for (;;) {
    auto writer = store.Writer(ctx, opts);
    if (writer || !writer.error().Is(ErrUnavailable)) return writer;
    // Waiting only helps while the daemon is there to release the ref; once
    // the connection is gone, retrying would wait for ever.
    if (!store.Reachable(ctx)) return writer;
    std::chrono::milliseconds wait(RandomBelow(retry));
    bool cancelled = sleep ? sleep(ctx, wait) : ctx.SleepFor(wait);
    if (cancelled) return writer;
    if (retry < 2048) retry *= 2;
  }
}

Status Copy(const Context& ctx, ContentWriter& writer, ByteSource& source, int64_t size,
            const std::string& expected, const std::vector<CommitOpt>& opts) {
  return CopyImpl(
      ctx, writer, source, size, [&expected] { return expected; }, opts, nullptr);
}

Result<std::string> ReadBlob(const Context& ctx, const ContentStore& store,
                             const Descriptor& desc) {
  FB_ASSIGN_OR_RETURN(std::unique_ptr<BlobReaderAt> reader, store.ReaderAt(ctx, desc));
  if (reader->Size() < 0) {
    return Fail("negative blob size " + std::to_string(reader->Size()) + " for " + desc.digest);
  }
  if (reader->Size() > static_cast<int64_t>(kMaxJsonDocumentBytes)) {
    // The media type says which kind of document grew too large.
    const std::string kind = desc.media_type.empty() ? "" : " (" + desc.media_type + ")";
    return Fail("blob " + desc.digest + kind + " of " + std::to_string(reader->Size()) +
                " bytes is larger than the " + std::to_string(kMaxJsonDocumentBytes >> 20) +
                " MiB a document may take");
  }
  std::string data;
  const size_t blob_size = static_cast<size_t>(reader->Size());
  // The callback returns the size asked for: libstdc++ 12 hands it the new
  // capacity, which may be larger.
  data.resize_and_overwrite(blob_size, [blob_size](char*, size_t) { return blob_size; });
  ReadAtResult r = reader->ReadAt(std::span<char>(data.data(), data.size()), 0);
  if (r.error) {
    if (!r.error->Is(ErrEOF)) return Fail(*r.error);
    if (r.count != data.size()) return Fail(ErrUnexpectedEOF);
  }
  (void)reader->Close();
  return data;
}

std::unique_ptr<ByteSource> NewReader(PositionedReader& reader) {
  return std::make_unique<SectionSource>(
      [&reader](std::span<char> buf, int64_t off) { return reader.ReadAt(buf, off); }, 0,
      reader.Size());
}

}  // namespace ferrobake
