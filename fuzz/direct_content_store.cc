// The content store client (import/content_store.h) answered by the
// process's MemoryContent directly, without gRPC: linked into a harness in
// place of import/content_store.cc, it lets the archive reader run thousands
// of imports a second, with no call handed to another thread and back.
//
// It sends the request messages the real client sends and turns the answers
// and statuses into the same results and error texts (FromGRPC where the
// real client maps, RawGRPCError where it does not).  What it leaves out is
// the transport: message encoding, the hand-made WRITE head, the payload
// loan and the stream's end.  The whole path runs in the harness's replay
// over its named seeds (CMake target fuzz_archive_reader_whole_path).
//
// Every ContentStore made in a process linked with this file answers from
// SharedService()'s MemoryContent, whatever channel it was given.
//
// Thread safety: as import/content_store.h says.

#include <algorithm>
#include <cstring>
#include <utility>

#include "content.pb.h"
#include "daemon/grpc_errors.h"
#include "fuzz/memory_content_service.h"
#include "import/content_store.h"

namespace ferrobake {

namespace api = containerd::services::content::v1;
using fuzzing::MemoryContent;

struct ContentStub {
  MemoryContent* content;
};

namespace {

std::shared_ptr<const ContentStub> SharedStub() {
  static const auto* stub =
      new std::shared_ptr<const ContentStub>(new ContentStub{&fuzzing::SharedService().content()});
  return *stub;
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
  ToProto(in.created_at, out->mutable_created_at());
  ToProto(in.updated_at, out->mutable_updated_at());
  for (const auto& [k, v] : in.labels) (*out->mutable_labels())[k] = v;
}

// What the real client's stream gives after the call has ended.
grpc::Status EndedCall() { return grpc::Status(grpc::StatusCode::UNKNOWN, "EOF"); }

constexpr char kWriteInFlight[] = "a write is still waiting for its answer";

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

ContentStore::ContentStore(std::shared_ptr<grpc::Channel>) : stub_(SharedStub()) {}

bool ContentStore::Reachable(const Context& ctx) const {
  static const std::string kNoSuchBlob = "sha256:" + std::string(64, '0');
  Result<ContentInfo> info = Info(ctx, kNoSuchBlob);
  return info || !info.error().Is(ErrUnavailable);
}

Result<ContentInfo> ContentStore::Info(const Context&, const std::string& digest) const {
  api::InfoRequest req;
  req.set_digest(digest);
  api::InfoResponse resp;
  grpc::Status st = stub_->content->Info(req, &resp);
  if (!st.ok()) return Fail(FromGRPC(st));
  return FromProto(resp.info());
}

Result<ContentInfo> ContentStore::Update(const Context&, const ContentInfo& info,
                                         const std::vector<std::string>& fieldpaths) const {
  api::UpdateRequest req;
  ToProto(info, req.mutable_info());
  auto* mask = req.mutable_update_mask();
  for (const auto& p : fieldpaths) mask->add_paths(p);
  api::UpdateResponse resp;
  grpc::Status st = stub_->content->Update(req, &resp);
  if (!st.ok()) return Fail(FromGRPC(st));
  return FromProto(resp.info());
}

Status ContentStore::Walk(const Context&, const WalkFunc& fn,
                          const std::vector<std::string>& filters) const {
  api::ListContentRequest req;
  for (const auto& f : filters) req.add_filters(f);
  api::ListContentResponse resp;
  grpc::Status st = stub_->content->List(req, &resp);
  if (!st.ok()) return Fail(FromGRPC(st));
  for (const auto& info : resp.info()) FB_RETURN_IF_ERROR(fn(FromProto(info)));
  return Ok();
}

Result<std::unique_ptr<BlobReaderAt>> ContentStore::ReaderAt(const Context& ctx,
                                                             const Descriptor& desc) const {
  FB_ASSIGN_OR_RETURN(ContentInfo info, Info(ctx, desc.digest));
  return std::unique_ptr<BlobReaderAt>(new BlobReaderAt(ctx, desc.digest, info.size, stub_));
}

Status ContentStore::Abort(const Context&, const std::string& ref) const {
  api::AbortRequest req;
  req.set_ref(ref);
  return CheckGRPC(stub_->content->Abort(req));
}

// One Write stream: the ref it holds until it ends.
struct ContentWriter::Stream {
  MemoryContent* content;
  std::string ref;
  api::WriteContentRequest req;
  api::WriteContentResponse resp;
  // The outcome of the write between StartWrite and FinishWrite.
  grpc::Status answered;
  bool finished = false;  // the call is over and the ref let go

  grpc::Status Exchange() {
    if (finished) return EndedCall();
    grpc::Status st = content->WriteStep(ref, req, &resp);
    if (!st.ok()) End();
    return st;
  }
  void End() {
    if (finished) return;
    finished = true;
    content->CloseWrite(ref);
  }
};

Result<std::unique_ptr<ContentWriter>> ContentStore::Writer(
    const Context&, const std::vector<WriterOpt>& opts) const {
  WriterOpts wopts;
  FB_RETURN_IF_ERROR(ApplyOptions(wopts, opts));
  auto stream = std::make_unique<ContentWriter::Stream>();
  stream->content = stub_->content;
  stream->ref = wopts.ref;
  auto& req = stream->req;
  req.set_action(api::STAT);
  req.set_ref(wopts.ref);
  req.set_total(wopts.desc.size);
  req.set_expected(wopts.desc.digest);
  grpc::Status opened = stream->content->OpenWrite(req);
  if (!opened.ok()) return Fail(FromGRPC(opened));
  std::unique_ptr<ContentWriter> writer(new ContentWriter(wopts.ref, std::move(stream)));
  FB_RETURN_IF_ERROR(writer->ExchangeMessage());
  writer->offset_ = writer->stream_->resp.offset();
  return writer;
}

ContentWriter::ContentWriter(std::string ref, std::unique_ptr<Stream> stream)
    : ref_(std::move(ref)), stream_(std::move(stream)) {}

ContentWriter::~ContentWriter() { (void)Close(); }

Status ContentWriter::ExchangeMessage() {
  if (in_flight_) return Fail(kWriteInFlight);
  grpc::Status st = stream_->Exchange();
  if (!st.ok()) return Fail(FromGRPC(st));
  return Ok();
}

Result<size_t> ContentWriter::Write(std::string_view data) {
  FB_RETURN_IF_ERROR(StartWrite(data));
  return FinishWrite();
}

// The store answers at once, so the first half makes the whole exchange and
// keeps its outcome in the stream's answer (or the call's end) for the
// second.
Status ContentWriter::StartWrite(std::string_view data) {
  if (in_flight_) return Fail(Error(kWriteInFlight), "failed to send write");
  auto& req = stream_->req;
  req.Clear();
  req.set_action(api::WRITE);
  req.set_offset(offset_);
  req.set_data(data.data(), data.size());
  if (stream_->finished) return Fail(FromGRPC(EndedCall()), "failed to send write");
  stream_->answered = stream_->Exchange();
  in_flight_ = data.size();
  return Ok();
}

Result<size_t> ContentWriter::FinishWrite() {
  if (!in_flight_) return Fail("failed to send write: no write is waiting for its answer");
  const size_t sent = *std::exchange(in_flight_, std::nullopt);
  if (!stream_->answered.ok()) return Fail(FromGRPC(stream_->answered), "failed to send write");
  const auto& resp = stream_->resp;
  int64_t accepted = resp.offset() - offset_;
  offset_ += accepted;
  if (!resp.digest().empty()) digest_ = resp.digest();
  if (accepted < static_cast<int64_t>(sent)) return Fail(ErrShortWrite);
  return sent;
}

Result<WriteStatus> ContentWriter::Stat() {
  stream_->req.Clear();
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

Status ContentWriter::Commit(const Context&, int64_t size, const std::string& expected,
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
  in_flight_.reset();
  stream_->End();
  return Ok();
}

ReadAtResult BlobReaderAt::ReadAt(std::span<char> buf, int64_t offset) {
  api::ReadContentRequest req;
  req.set_digest(digest_);
  req.set_offset(offset);
  req.set_size(static_cast<int64_t>(buf.size()));
  size_t n = 0;
  grpc::Status st = stub_->content->Read(req, [&buf, &n](const api::ReadContentResponse& resp) {
    size_t k = std::min(resp.data().size(), buf.size() - n);
    std::memcpy(buf.data() + n, resp.data().data(), k);
    n += k;
    return n < buf.size();
  });
  if (buf.empty() || n == buf.size()) return {n, std::nullopt};
  if (st.ok()) return {n, ErrEOF};
  return {n, RawGRPCError(st)};
}

}  // namespace ferrobake
