#include "import/content_store.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "content.grpc.pb.h"
#include "daemon/grpc_errors.h"

namespace ferrobake {

namespace api = containerd::services::content::v1;

constexpr char kWriteMethod[] = "/containerd.services.content.v1.Content/Write";

struct ContentStub {
  explicit ContentStub(std::shared_ptr<grpc::Channel> c)
      : channel(std::move(c)),
        stub(api::Content::NewStub(channel)),
        write(kWriteMethod, grpc::internal::RpcMethod::BIDI_STREAMING, channel) {}

  std::shared_ptr<grpc::Channel> channel;  // kept alive for the stub
  std::unique_ptr<api::Content::Stub> stub;
  // The Write stream is opened with requests the writer serializes itself,
  // so that a payload goes onto the connection without being copied into a
  // message first; its answers are ordinary messages.
  grpc::internal::RpcMethod write;
};

namespace {

std::shared_ptr<const ContentStub> MakeStub(std::shared_ptr<grpc::Channel> channel) {
  return std::make_shared<ContentStub>(std::move(channel));
}

// Field keys of WriteContentRequest: field number << 3 | wire type.
constexpr char kActionKey = (1 << 3) | 0;  // varint
constexpr char kOffsetKey = (5 << 3) | 0;  // varint
constexpr char kDataKey = (6 << 3) | 2;    // length-delimited
constexpr size_t kMaxVarint = 10;

size_t PutVarint(uint64_t v, char* out) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

// The encoding of {WRITE, offset, data} up to the data's first byte, exactly
// as the message serializer writes it: fields in number order, fields that
// hold their zero value left out.  At most 23 bytes (an offset needs at most
// 9), which gRPC keeps inside the slice itself: no allocation per chunk.
grpc::Slice WriteHead(int64_t offset, size_t data_size) {
  char head[2 + 1 + kMaxVarint + 1 + kMaxVarint];
  size_t n = 0;
  head[n++] = kActionKey;
  head[n++] = static_cast<char>(api::WRITE);
  if (offset != 0) {
    head[n++] = kOffsetKey;
    n += PutVarint(static_cast<uint64_t>(offset), head + n);
  }
  if (data_size != 0) {
    head[n++] = kDataKey;
    n += PutVarint(data_size, head + n);
  }
  return grpc::Slice(head, n);  // copied
}

ContentTime FromProto(const google::protobuf::Timestamp& t) { return {t.seconds(), t.nanos()}; }

void ToProto(const ContentTime& t, google::protobuf::Timestamp* out) {
  out->set_seconds(t.seconds);
  out->set_nanos(t.nanos);
}

ContentInfo FromProto(const api::Info& in) {
  ContentInfo out;
  out.digest = in.digest();
  out.size = in.size();
  out.created_at = FromProto(in.created_at());
  out.updated_at = FromProto(in.updated_at());
  out.labels.insert(in.labels().begin(), in.labels().end());
  return out;
}

void ToProto(const ContentInfo& in, api::Info* out) {
  out->set_digest(in.digest);
  out->set_size(in.size);
  // Both times always travel, the zero time included.
  ToProto(in.created_at, out->mutable_created_at());
  ToProto(in.updated_at, out->mutable_updated_at());
  for (const auto& [k, v] : in.labels) (*out->mutable_labels())[k] = v;
}

}  // namespace

namespace content {

WriterOpt WithRef(std::string ref) {
  return [ref = std::move(ref)](WriterOpts& o) -> Status {
    o.ref = ref;
    return Ok();
  };
}

WriterOpt WithDescriptor(Descriptor desc) {
  return [desc = std::move(desc)](WriterOpts& o) -> Status {
    o.desc = desc;
    return Ok();
  };
}

CommitOpt WithLabels(std::map<std::string, std::string> labels) {
  return [labels = std::move(labels)](ContentInfo& info) -> Status {
    info.labels = labels;
    return Ok();
  };
}

}  // namespace content

// ---------------------------------------------------------------------------
// ContentStore

ContentStore::ContentStore(const Client& client) : stub_(MakeStub(client.channel())) {}

bool ContentStore::Reachable(const Context& ctx) const {
  static const std::string kNoSuchBlob = "sha256:" + std::string(64, '0');
  Result<ContentInfo> info = Info(ctx, kNoSuchBlob);
  return info || !info.error().Is(ErrUnavailable);
}

ContentStore::ContentStore(std::shared_ptr<grpc::Channel> channel)
    : stub_(MakeStub(std::move(channel))) {}

Result<ContentInfo> ContentStore::Info(const Context& ctx, const std::string& digest) const {
  CallContext call(ctx);
  api::InfoRequest req;
  req.set_digest(digest);
  api::InfoResponse resp;
  grpc::Status st = stub_->stub->Info(call.get(), req, &resp);
  if (!st.ok()) return Fail(FromGRPC(st));
  return FromProto(resp.info());
}

Result<ContentInfo> ContentStore::Update(const Context& ctx, const ContentInfo& info,
                                         const std::vector<std::string>& fieldpaths) const {
  CallContext call(ctx);
  api::UpdateRequest req;
  ToProto(info, req.mutable_info());
  // The mask travels even when empty: the daemon reads an absent mask as
  // "every field", which is not what an empty list asks for.
  auto* mask = req.mutable_update_mask();
  for (const auto& p : fieldpaths) mask->add_paths(p);
  api::UpdateResponse resp;
  grpc::Status st = stub_->stub->Update(call.get(), req, &resp);
  if (!st.ok()) return Fail(FromGRPC(st));
  return FromProto(resp.info());
}

Status ContentStore::Walk(const Context& ctx, const WalkFunc& fn,
                          const std::vector<std::string>& filters) const {
  CallContext call(ctx);
  api::ListContentRequest req;
  for (const auto& f : filters) req.add_filters(f);
  auto stream = stub_->stub->List(call.get(), req);
  api::ListContentResponse resp;
  while (stream->Read(&resp)) {
    for (const auto& info : resp.info()) {
      Status s = fn(FromProto(info));
      if (!s) {
        // Stop the listing; its remaining answers are not wanted.
        call->TryCancel();
        (void)stream->Finish();
        return s;
      }
    }
  }
  grpc::Status st = stream->Finish();
  if (!st.ok()) return Fail(FromGRPC(st));
  return Ok();
}

Result<std::unique_ptr<BlobReaderAt>> ContentStore::ReaderAt(const Context& ctx,
                                                             const Descriptor& desc) const {
  FB_ASSIGN_OR_RETURN(ContentInfo info, Info(ctx, desc.digest));
  return std::unique_ptr<BlobReaderAt>(new BlobReaderAt(ctx, desc.digest, info.size, stub_));
}

Status ContentStore::Abort(const Context& ctx, const std::string& ref) const {
  CallContext call(ctx);
  api::AbortRequest req;
  req.set_ref(ref);
  google::protobuf::Empty resp;
  return CheckGRPC(stub_->stub->Abort(call.get(), req, &resp));
}

// ---------------------------------------------------------------------------
// ContentWriter

// A payload lent to the connection: counts the slices over it that the
// connection still holds, so that the lender can wait for their return.
class PayloadLoan {
 public:
  void Lend() { out_.fetch_add(1); }
  // The slices' release hook; runs on whichever thread drops the last
  // reference.
  static void Return(void* self) {
    auto* loan = static_cast<PayloadLoan*>(self);
    loan->out_.fetch_sub(1);
    loan->out_.notify_all();
  }
  void WaitReturned() {
    for (int out = out_.load(); out != 0; out = out_.load()) out_.wait(out);
  }

 private:
  std::atomic<int> out_{0};
};

struct ContentWriter::Stream {
  Stream(std::shared_ptr<const ContentStub> s, const Context& ctx) : stub(std::move(s)) {
    call.emplace(ctx);
  }
  ~Stream() { loan.WaitReturned(); }

  std::shared_ptr<const ContentStub> stub;
  // Outlives rw.  Released as soon as the call is over: a call that ended
  // early (cancelled, or the daemon gone) may still hold a payload slice in
  // its transport queue, and lets go of it only when the call goes.
  std::optional<CallContext> call;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, api::WriteContentResponse>> rw;
  // The request message of STAT and COMMIT, and the one answer message,
  // reused by every exchange so their buffers are allocated once.
  api::WriteContentRequest req;
  api::WriteContentResponse resp;
  PayloadLoan loan;
  bool finished = false;  // Finish has been called; the call is over

  // Reads whatever answers remain, then collects the call's status.  Only
  // for a call whose sending side is closed or broken: then the daemon ends
  // the call and the reads stop.
  grpc::Status Drain() {
    api::WriteContentResponse ignored;
    while (rw->Read(&ignored)) {
    }
    finished = true;
    grpc::Status status = rw->Finish();
    rw.reset();
    call.reset();
    return status;
  }
};

Result<std::unique_ptr<ContentWriter>> ContentStore::Writer(
    const Context& ctx, const std::vector<WriterOpt>& opts) const {
  WriterOpts wopts;
  FB_RETURN_IF_ERROR(ApplyOptions(wopts, opts));

  auto stream = std::make_unique<ContentWriter::Stream>(stub_, ctx);
  stream->rw.reset(grpc::internal::ClientReaderWriterFactory<
                   grpc::ByteBuffer, api::WriteContentResponse>::Create(stub_->channel.get(),
                                                                        stub_->write,
                                                                        stream->call->get()));
  auto& req = stream->req;
  req.set_action(api::STAT);
  req.set_ref(wopts.ref);
  req.set_total(wopts.desc.size);
  req.set_expected(wopts.desc.digest);
  std::unique_ptr<ContentWriter> writer(new ContentWriter(wopts.ref, std::move(stream)));
  Status s = writer->ExchangeMessage();
  if (!s) {
    return Fail(s.error());
  }
  writer->offset_ = writer->stream_->resp.offset();
  return writer;
}

ContentWriter::ContentWriter(std::string ref, std::unique_ptr<Stream> stream)
    : ref_(std::move(ref)), stream_(std::move(stream)) {}

ContentWriter::~ContentWriter() { (void)Close(); }

namespace {

// A request sent while a write waits for its answer would take that answer.
constexpr char kWriteInFlight[] = "a write is still waiting for its answer";

// The mapped failure of a call that Drain ended.  A call that ended cleanly
// without answering reads as the end of the stream.
Error EndedCall(grpc::Status st) {
  if (st.ok()) st = grpc::Status(grpc::StatusCode::UNKNOWN, "EOF");
  return FromGRPC(st);
}

}  // namespace

Status ContentWriter::Send(const grpc::ByteBuffer& request) {
  Stream& s = *stream_;
  if (in_flight_) return Fail(kWriteInFlight);
  if (s.finished) return Fail(EndedCall(grpc::Status::OK));
  if (!s.rw->Write(request)) return Fail(EndedCall(s.Drain()));
  return Ok();
}

Status ContentWriter::Receive() {
  Stream& s = *stream_;
  if (!s.rw->Read(&s.resp)) return Fail(EndedCall(s.Drain()));
  return Ok();
}

Status ContentWriter::Exchange(const grpc::ByteBuffer& request) {
  FB_RETURN_IF_ERROR(Send(request));
  return Receive();
}

Status ContentWriter::ExchangeMessage() {
  grpc::Slice slice(stream_->req.SerializeAsString());
  return Exchange(grpc::ByteBuffer(&slice, 1));
}

Result<size_t> ContentWriter::Write(std::string_view data) {
  FB_RETURN_IF_ERROR(StartWrite(data));
  return FinishWrite();
}

Status ContentWriter::StartWrite(std::string_view data) {
  Stream& s = *stream_;
  if (in_flight_) return Fail(Error(kWriteInFlight), "failed to send write");
  Status sent;
  {
    // The payload travels as a slice of the caller's memory behind the
    // encoded head; the wire bytes are those of the serialized message.
    grpc::Slice slices[2] = {WriteHead(offset_, data.size()), grpc::Slice()};
    size_t count = 1;
    if (!data.empty()) {
      s.loan.Lend();
      slices[count++] =
          grpc::Slice(const_cast<char*>(data.data()), data.size(), &PayloadLoan::Return, &s.loan);
    }
    grpc::ByteBuffer request(slices, count);
    // Returns once the message is on the connection, before the daemon has
    // answered (or when the call has ended).
    sent = Send(request);
  }
  if (!sent) {
    // The call is over, and with it the connection's hold on the payload.
    s.loan.WaitReturned();
    return Fail(sent.error(), "failed to send write");
  }
  in_flight_ = data.size();
  return Ok();
}

Result<size_t> ContentWriter::FinishWrite() {
  Stream& s = *stream_;
  if (!in_flight_) return Fail("failed to send write: no write is waiting for its answer");
  const size_t sent = *std::exchange(in_flight_, std::nullopt);
  Status answered = Receive();
  // The connection may hold the payload a moment past the answer; the
  // caller's memory is its own again only once it has let go.
  s.loan.WaitReturned();
  if (!answered) return Fail(answered.error(), "failed to send write");
  const auto& resp = s.resp;
  int64_t accepted = resp.offset() - offset_;
  offset_ += accepted;
  if (!resp.digest().empty()) digest_ = resp.digest();
  if (accepted < static_cast<int64_t>(sent)) return Fail(ErrShortWrite);
  return sent;
}

Result<WriteStatus> ContentWriter::Stat() {
  auto& req = stream_->req;
  req.Clear();  // a bare STAT: every field empty
  Status s = ExchangeMessage();
  if (!s) return Fail(s.error(), "error getting writer status");
  const auto& resp = stream_->resp;
  WriteStatus out;
  out.ref = ref_;
  out.offset = resp.offset();
  out.total = resp.total();
  out.started_at = FromProto(resp.started_at());
  out.updated_at = FromProto(resp.updated_at());
  return out;
}

Status ContentWriter::Commit(const Context& /*ctx*/, int64_t size, const std::string& expected,
                             const std::vector<CommitOpt>& opts) {
  ContentInfo base;
  FB_RETURN_IF_ERROR(ApplyOptions(base, opts));
  auto& req = stream_->req;
  req.Clear();
  req.set_action(api::COMMIT);
  req.set_total(size);
  req.set_offset(offset_);
  req.set_expected(expected);
  for (const auto& [k, v] : base.labels) (*req.mutable_labels())[k] = v;
  Status s = ExchangeMessage();
  if (!s) return Fail(s.error(), "commit failed");
  const auto& resp = stream_->resp;
  if (size != 0 && resp.offset() != size) {
    return Fail("unexpected size: " + std::to_string(resp.offset()) +
                " != " + std::to_string(size));
  }
  if (!expected.empty() && resp.digest() != expected) {
    return Fail("unexpected digest: " + resp.digest() + " != " + expected);
  }
  digest_ = resp.digest();
  offset_ = resp.offset();
  return Ok();
}

Status ContentWriter::Close() {
  if (closed_) return Ok();
  closed_ = true;
  Stream& s = *stream_;
  // A write still waiting for its answer: the answer is read and dropped
  // with the rest, and the payload let go before Close returns.
  in_flight_.reset();
  if (s.finished) {
    s.loan.WaitReturned();
    return Ok();
  }
  bool done = s.rw->WritesDone();
  grpc::Status st = s.Drain();
  s.loan.WaitReturned();
  if (!done) {
    return Fail(RawGRPCError(st.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN, "EOF") : st));
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// BlobReaderAt

ReadAtResult BlobReaderAt::ReadAt(std::span<char> buf, int64_t offset) {
  CallContext call(ctx_);
  api::ReadContentRequest req;
  req.set_digest(digest_);
  req.set_offset(offset);
  req.set_size(static_cast<int64_t>(buf.size()));
  auto stream = stub_->stub->Read(call.get(), req);
  api::ReadContentResponse resp;
  if (buf.empty()) {
    // Nothing to place, but the request is made all the same; waiting for
    // the first answer (or the end) makes sure the daemon has seen it before
    // the rest is cancelled.
    if (stream->Read(&resp)) call->TryCancel();
    (void)stream->Finish();
    return {0, std::nullopt};
  }
  size_t n = 0;
  while (n < buf.size()) {
    if (!stream->Read(&resp)) {
      grpc::Status st = stream->Finish();
      if (st.ok()) return {n, ErrEOF};
      return {n, RawGRPCError(st)};
    }
    size_t k = std::min(resp.data().size(), buf.size() - n);
    std::memcpy(buf.data() + n, resp.data().data(), k);
    n += k;
  }
  // The buffer is full: whatever else the stream would carry is not wanted.
  call->TryCancel();
  (void)stream->Finish();
  return {n, std::nullopt};
}

}  // namespace ferrobake
