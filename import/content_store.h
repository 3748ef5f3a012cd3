// The content store client: the tool's only way to reach blobs in the daemon.
//
// ContentStore is a thin client of the daemon's Content service over the one
// connection of a Client (or over another transport, content_transport.h).
// It writes blobs as resumable, verified ingests over the two-way Write
// stream (ContentWriter), reads blobs by range over Read streams
// (BlobReaderAt), looks blobs up, relabels them and lists them.  The
// routines built on it (WriteBlob, OpenWriter, Copy, ReadBlob, NewReader) are
// in blob_io.h.
//
// Every call carries the namespace and lease headers of the Context it is
// given.  Daemon errors are mapped to error kinds (FromGRPC) unless a method
// says "unmapped"; the kind survives every later wrapping.
//
// Thread safety: a ContentStore may be used from several threads.  A
// ContentWriter or BlobReaderAt is used by one thread at a time: each request
// on a Write stream is paired with its answer, read before the next request
// is sent.

#ifndef FERROBAKE_IMPORT_CONTENT_STORE_H_
#define FERROBAKE_IMPORT_CONTENT_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "daemon/options.h"
#include "daemon/timestamp.h"
#include "import/byte_sink.h"
#include "import/byte_source.h"

namespace ferrobake {

// A time as the daemon sends it: seconds since 1970-01-01T00:00:00Z and
// nanoseconds within the second.  The default is the zero time
// 0001-01-01T00:00:00Z, which is what an unset time travels as.
struct ContentTime {
  static constexpr int64_t kZeroSeconds = kZeroTimeSeconds;
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  bool operator==(const ContentTime&) const = default;
};

// What the daemon knows of one blob.
struct ContentInfo {
  std::string digest;
  int64_t size = 0;
  ContentTime created_at;
  ContentTime updated_at;
  std::map<std::string, std::string> labels;
};

// The state of one ingest (a blob being written).
struct WriteStatus {
  std::string ref;
  int64_t offset = 0;  // bytes the daemon holds so far
  int64_t total = 0;   // expected size, 0 when not given
  std::string expected;
  ContentTime started_at;
  ContentTime updated_at;
};

// Writer options: the ingest's ref (its name in the daemon, which lets a later
// write resume it) and a descriptor of which only size and digest are used.
struct WriterOpts {
  std::string ref;
  Descriptor desc;
};
using WriterOpt = Option<WriterOpts>;

// Commit options edit a fresh ContentInfo; only its labels are sent.
using CommitOpt = Option<ContentInfo>;

// The option constructors live in their own namespace: other services have
// options of the same names over other records.
namespace content {
WriterOpt WithRef(std::string ref);
WriterOpt WithDescriptor(Descriptor desc);
CommitOpt WithLabels(std::map<std::string, std::string> labels);
}  // namespace content

class ContentWriter;
class BlobReaderAt;
class ContentTransport;

class ContentStore {
 public:
  // Builds the service client over client.channel(); makes no daemon call.
  // The ContentStore keeps the channel alive; client may go away first.
  explicit ContentStore(const Client& client);
  // Over a bare channel (tests and benchmarks that talk to a fake daemon).
  explicit ContentStore(std::shared_ptr<grpc::Channel> channel);
  // Over another transport (one that answers from memory, for fuzzing).
  explicit ContentStore(std::shared_ptr<const ContentTransport> transport);

  // The daemon's record of the blob with this digest.
  Result<ContentInfo> Info(const Context& ctx, const std::string& digest) const;

  // Sends every field of info and an update mask of exactly fieldpaths (the
  // mask travels even when empty); returns the daemon's record afterwards.
  // Field paths such as "labels.x" name single labels.
  Result<ContentInfo> Update(const Context& ctx, const ContentInfo& info,
                             const std::vector<std::string>& fieldpaths) const;

  // Calls fn for every blob the daemon lists for the filters, in arrival
  // order.  The first error of fn ends the walk and is returned as it is; the
  // end of the listing ends it without error.
  using WalkFunc = std::function<Status(const ContentInfo&)>;
  Status Walk(const Context& ctx, const WalkFunc& fn,
              const std::vector<std::string>& filters = {}) const;

  // A reader of the blob named by desc.digest; its size is the daemon's (one
  // Info call; desc's size and media type are not used).
  Result<std::unique_ptr<BlobReaderAt>> ReaderAt(const Context& ctx, const Descriptor& desc) const;

  // Opens a Write stream with ctx, applies opts in order (the first failure
  // is returned) and sends the first STAT {ref, total = desc.size, expected =
  // desc.digest}.  The writer's offset is the daemon's answer.  A failure to
  // open, send or receive is mapped: ErrAlreadyExists when the daemon already
  // holds the expected digest, ErrUnavailable while the ref is in use.
  Result<std::unique_ptr<ContentWriter>> Writer(const Context& ctx,
                                                const std::vector<WriterOpt>& opts) const;

  // Drops the ingest named ref.
  Status Abort(const Context& ctx, const std::string& ref) const;

  // Whether the daemon still answers: one Info call for a digest no blob
  // has, which a live daemon answers "not found" and never "unavailable".
  // So an unavailable answer elsewhere came from the daemon (a busy ref)
  // when this holds, and from a connection that is gone when it does not.
  bool Reachable(const Context& ctx) const;

 private:
  std::shared_ptr<const ContentTransport> transport_;
};

// One open ingest on one Write stream ("remote writer").  Each of Write, Stat
// and Commit sends one request and reads its one answer.  A write can also be
// made in two halves, StartWrite and FinishWrite, so that the caller can do
// its own work while the daemon takes the request in and answers it; the
// stream still carries one request, then its answer, then the next request.
// Destroying an open writer closes it.
class ContentWriter final : public ByteSink {
 public:
  ~ContentWriter() override;
  ContentWriter(const ContentWriter&) = delete;
  ContentWriter& operator=(const ContentWriter&) = delete;

  // Sends {WRITE, offset = offset(), data}.  The daemon's answer moves the
  // offset by what it accepted and may update Digest().  Fails with
  // ErrShortWrite when the daemon accepted fewer bytes than were sent, and
  // with "failed to send write: <mapped daemon error>" when the exchange
  // fails.  data is lent to the connection, not copied: the call returns
  // only once the connection has let go of it.
  Result<size_t> Write(std::string_view data) override;

  // The first half of Write: sends {WRITE, offset = offset(), data} and
  // returns once the request is on the connection, without waiting for the
  // answer.  data stays lent to the connection until FinishWrite returns: the
  // caller must neither change nor free it before then, and must send nothing
  // else on this writer in between.  Fails with "failed to send write:
  // <mapped daemon error>" when the request cannot be sent; the payload has
  // then been let go already and no FinishWrite follows.
  // REQUIRES: !write_in_flight().
  Status StartWrite(std::string_view data);
  // The second half: waits for the answer to the write StartWrite sent and
  // for the connection to let go of its payload, then does with the answer
  // what Write does (offset, digest, ErrShortWrite, "failed to send write").
  // On every outcome the payload is released when this returns.
  // REQUIRES: write_in_flight().
  Result<size_t> FinishWrite();
  // Whether a StartWrite is waiting for its FinishWrite.  Close() on such a
  // writer reads the answer and drops it.
  bool write_in_flight() const { return in_flight_.has_value(); }

  // Sends a bare STAT.  The status's ref is this writer's; offset, total and
  // times come from the answer; expected is empty.  Failure: "error getting
  // writer status: <mapped daemon error>".
  Result<WriteStatus> Stat();

  // Sends {COMMIT, total = size, offset = offset(), expected, labels of
  // opts}.  Fails with "commit failed: <mapped daemon error>" (of kind
  // ErrAlreadyExists when the daemon holds the blob already), "unexpected
  // size: %v != %v" (answer offset, size) when size is not 0 and differs from
  // the answer's offset, "unexpected digest: %v != %v" (answer digest,
  // expected) when expected is not empty and differs.  On success Digest()
  // and offset() are the daemon's.  ctx is not used: the stream belongs to
  // the context given to ContentStore::Writer.
  Status Commit(const Context& ctx, int64_t size, const std::string& expected,
                const std::vector<CommitOpt>& opts = {});

  // The last non-empty digest the daemon reported on this stream ("" at first).
  const std::string& Digest() const { return digest_; }
  // Sets the write offset; sends nothing.
  void Truncate(int64_t size) { offset_ = size; }
  int64_t offset() const { return offset_; }
  const std::string& ref() const { return ref_; }

  // Half-closes the stream, then lets the daemon finish the call: answers
  // still arriving are read and dropped until the stream ends, so that when
  // Close returns the daemon has released the ref (a new writer for it is
  // not refused as busy).  The daemon ends the call as soon as it sees the
  // half-close, so this does not wait on anything but the daemon's reply.
  // Returns the unmapped error of the half-close step, if any.  Idempotent.
  Status Close() override;

 private:
  friend class ContentStore;
  struct Stream;
  ContentWriter(std::string ref, std::unique_ptr<Stream> stream);
  // Whether a request may be sent: none while a write waits for its answer,
  // and none once the call is over.
  Status CanSend() const;
  // The outcome of sending a request; a failed send ends the call.
  Status Sent(bool sent);
  // Reads one answer into the stream's answer; a failed read ends the call.
  Status Receive();
  // Sends the request message held in the stream and reads its answer.
  Status ExchangeMessage();

  std::string ref_;
  std::unique_ptr<Stream> stream_;
  int64_t offset_ = 0;
  std::string digest_;
  bool closed_ = false;
  // The size of the write in flight between StartWrite and FinishWrite.
  std::optional<size_t> in_flight_;
};

// A positioned reader of one blob ("remote reader").  Every ReadAt opens a
// Read stream of its own with the context captured when the reader was made.
class BlobReaderAt final : public PositionedReader {
 public:
  // Opens a Read stream {digest, offset, size = buf.size()} and fills buf from
  // the answers in arrival order (their own offsets are not looked at; bytes
  // beyond buf are dropped).  Returns buf.size() once buf is full (the rest of
  // the stream is cancelled, not read); otherwise the count so far with the
  // unmapped failure that ended the stream, ErrEOF for a normal end.  An
  // empty buf still opens a stream and returns 0.
  ReadAtResult ReadAt(std::span<char> buf, int64_t offset) override;
  // The size from the daemon's Info.
  int64_t Size() const override { return size_; }
  // Nothing to release; always succeeds.
  Status Close() override { return Ok(); }

  const std::string& digest() const { return digest_; }

 private:
  friend class ContentStore;
  BlobReaderAt(Context ctx, std::string digest, int64_t size,
               std::shared_ptr<const ContentTransport> transport)
      : ctx_(std::move(ctx)),
        digest_(std::move(digest)),
        size_(size),
        transport_(std::move(transport)) {}

  Context ctx_;
  std::string digest_;
  int64_t size_;
  std::shared_ptr<const ContentTransport> transport_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_CONTENT_STORE_H_
