#include "import/content_store.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "daemon/grpc_errors.h"
#include "import/content_transport.h"
#include "import/grpc_content_transport.h"

namespace ferrobake {

namespace api = content_api;

namespace {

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

ContentStore::ContentStore(const Client& client)
    : transport_(NewGrpcContentTransport(client.channel())) {}

ContentStore::ContentStore(std::shared_ptr<grpc::Channel> channel)
    : transport_(NewGrpcContentTransport(std::move(channel))) {}

ContentStore::ContentStore(std::shared_ptr<const ContentTransport> transport)
    : transport_(std::move(transport)) {}

bool ContentStore::Reachable(const Context& ctx) const {
  static const std::string kNoSuchBlob = "sha256:" + std::string(64, '0');
  Result<ContentInfo> info = Info(ctx, kNoSuchBlob);
  return info || !info.error().Is(ErrUnavailable);
}

Result<ContentInfo> ContentStore::Info(const Context& ctx, const std::string& digest) const {
  api::InfoRequest req;
  req.set_digest(digest);
  api::InfoResponse resp;
  grpc::Status st = transport_->Info(ctx, req, &resp);
  if (!st.ok()) return Fail(FromGRPC(st));
  return FromProto(resp.info());
}

Result<ContentInfo> ContentStore::Update(const Context& ctx, const ContentInfo& info,
                                         const std::vector<std::string>& fieldpaths) const {
  api::UpdateRequest req;
  ToProto(info, req.mutable_info());
  // The mask travels even when empty: the daemon reads an absent mask as
  // "every field", which is not what an empty list asks for.
  auto* mask = req.mutable_update_mask();
  for (const auto& p : fieldpaths) mask->add_paths(p);
  api::UpdateResponse resp;
  grpc::Status st = transport_->Update(ctx, req, &resp);
  if (!st.ok()) return Fail(FromGRPC(st));
  return FromProto(resp.info());
}

Status ContentStore::Walk(const Context& ctx, const WalkFunc& fn,
                          const std::vector<std::string>& filters) const {
  api::ListContentRequest req;
  for (const auto& f : filters) req.add_filters(f);
  Status stopped = Ok();
  grpc::Status st = transport_->List(ctx, req, [&](const api::ListContentResponse& resp) {
    for (const auto& info : resp.info()) {
      stopped = fn(FromProto(info));
      // Stop the listing; its remaining answers are not wanted.
      if (!stopped) return false;
    }
    return true;
  });
  if (!stopped) return stopped;
  if (!st.ok()) return Fail(FromGRPC(st));
  return Ok();
}

Result<std::unique_ptr<BlobReaderAt>> ContentStore::ReaderAt(const Context& ctx,
                                                             const Descriptor& desc) const {
  FB_ASSIGN_OR_RETURN(ContentInfo info, Info(ctx, desc.digest));
  return std::unique_ptr<BlobReaderAt>(new BlobReaderAt(ctx, desc.digest, info.size, transport_));
}

Status ContentStore::Abort(const Context& ctx, const std::string& ref) const {
  api::AbortRequest req;
  req.set_ref(ref);
  return CheckGRPC(transport_->Abort(ctx, req));
}

// ---------------------------------------------------------------------------
// ContentWriter

struct ContentWriter::Stream {
  explicit Stream(std::unique_ptr<ContentWriteStream> w) : wire(std::move(w)) {}

  // Ends the call: whatever answers remain are read, then its status.
  grpc::Status End() {
    finished = true;
    return wire->Finish();
  }

  std::unique_ptr<ContentWriteStream> wire;
  // The request message of STAT and COMMIT, and the one answer message,
  // reused by every exchange so their buffers are allocated once.
  api::WriteContentRequest req;
  api::WriteContentResponse resp;
  bool finished = false;  // End has been called; the call is over
};

Result<std::unique_ptr<ContentWriter>> ContentStore::Writer(
    const Context& ctx, const std::vector<WriterOpt>& opts) const {
  WriterOpts wopts;
  FB_RETURN_IF_ERROR(ApplyOptions(wopts, opts));

  auto stream = std::make_unique<ContentWriter::Stream>(transport_->OpenWrite(ctx));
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

// The mapped failure of a call that has ended.  A call that ended cleanly
// without answering reads as the end of the stream.
Error EndedCall(grpc::Status st) {
  if (st.ok()) st = grpc::Status(grpc::StatusCode::UNKNOWN, "EOF");
  return FromGRPC(st);
}

}  // namespace

Status ContentWriter::CanSend() const {
  if (in_flight_) return Fail(kWriteInFlight);
  if (stream_->finished) return Fail(EndedCall(grpc::Status::OK));
  return Ok();
}

Status ContentWriter::Sent(bool sent) {
  if (!sent) return Fail(EndedCall(stream_->End()));
  return Ok();
}

Status ContentWriter::Receive() {
  Stream& s = *stream_;
  if (!s.wire->Receive(&s.resp)) return Fail(EndedCall(s.End()));
  return Ok();
}

Status ContentWriter::ExchangeMessage() {
  FB_RETURN_IF_ERROR(CanSend());
  FB_RETURN_IF_ERROR(Sent(stream_->wire->Send(stream_->req)));
  return Receive();
}

Result<size_t> ContentWriter::Write(std::string_view data) {
  FB_RETURN_IF_ERROR(StartWrite(data));
  return FinishWrite();
}

Status ContentWriter::StartWrite(std::string_view data) {
  Status sent = CanSend();
  if (sent) sent = Sent(stream_->wire->SendWrite(offset_, data));
  if (!sent) return Fail(sent.error(), "failed to send write");
  in_flight_ = data.size();
  return Ok();
}

Result<size_t> ContentWriter::FinishWrite() {
  if (!in_flight_) return Fail("failed to send write: no write is waiting for its answer");
  const size_t sent = *std::exchange(in_flight_, std::nullopt);
  // The answer also gives the payload back (see ContentWriteStream).
  Status answered = Receive();
  if (!answered) return Fail(answered.error(), "failed to send write");
  const auto& resp = stream_->resp;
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
  if (s.finished) return Ok();
  bool done = s.wire->WritesDone();
  grpc::Status st = s.End();
  if (!done) {
    return Fail(RawGRPCError(st.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN, "EOF") : st));
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// BlobReaderAt

ReadAtResult BlobReaderAt::ReadAt(std::span<char> buf, int64_t offset) {
  api::ReadContentRequest req;
  req.set_digest(digest_);
  req.set_offset(offset);
  req.set_size(static_cast<int64_t>(buf.size()));
  // Answers are placed in arrival order until buf is full; whatever else the
  // stream would carry is not wanted.  An empty buf still makes the request,
  // and waits for the first answer (or the end), so that the daemon has seen
  // it before the rest is cancelled.
  size_t n = 0;
  grpc::Status st = transport_->Read(ctx_, req, [&](const api::ReadContentResponse& resp) {
    size_t k = std::min(resp.data().size(), buf.size() - n);
    if (k != 0) std::memcpy(buf.data() + n, resp.data().data(), k);
    n += k;
    return n < buf.size();
  });
  if (n == buf.size()) return {n, std::nullopt};
  if (st.ok()) return {n, ErrEOF};
  return {n, RawGRPCError(st)};
}

}  // namespace ferrobake
