#include "import/grpc_content_transport.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <optional>
#include <utility>

#include "content.grpc.pb.h"

namespace ferrobake {

namespace api = content_api;

namespace {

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

class GrpcWriteStream final : public ContentWriteStream {
 public:
  GrpcWriteStream(std::shared_ptr<const ContentStub> stub, const Context& ctx)
      : stub_(std::move(stub)) {
    call_.emplace(ctx);
    rw_.reset(grpc::internal::ClientReaderWriterFactory<
              grpc::ByteBuffer, api::WriteContentResponse>::Create(stub_->channel.get(),
                                                                   stub_->write, call_->get()));
  }
  ~GrpcWriteStream() override { loan_.WaitReturned(); }

  bool Send(const api::WriteContentRequest& request) override {
    grpc::Slice slice(request.SerializeAsString());
    return rw_->Write(grpc::ByteBuffer(&slice, 1));
  }

  bool SendWrite(int64_t offset, std::string_view data) override {
    // The payload travels as a slice of the caller's memory behind the
    // encoded head; the wire bytes are those of the serialized message.
    grpc::Slice slices[2] = {WriteHead(offset, data.size()), grpc::Slice()};
    size_t count = 1;
    if (!data.empty()) {
      loan_.Lend();
      slices[count++] =
          grpc::Slice(const_cast<char*>(data.data()), data.size(), &PayloadLoan::Return, &loan_);
    }
    // Returns once the message is on the connection, before the daemon has
    // answered (or when the call has ended: Finish then waits for the
    // payload's return).
    return rw_->Write(grpc::ByteBuffer(slices, count));
  }

  bool Receive(api::WriteContentResponse* answer) override {
    // A failed read leaves the payload to Finish: the call may hold it until
    // it is over.
    if (!rw_->Read(answer)) return false;
    // The connection may hold the payload a moment past the answer; the
    // caller's memory is its own again only once it has let go.
    loan_.WaitReturned();
    return true;
  }

  bool WritesDone() override { return rw_->WritesDone(); }

  grpc::Status Finish() override {
    api::WriteContentResponse ignored;
    while (rw_->Read(&ignored)) {
    }
    grpc::Status status = rw_->Finish();
    rw_.reset();
    // A call that ended early (cancelled, or the daemon gone) may still hold
    // a payload slice in its transport queue, and lets go of it only when
    // the call goes.
    call_.reset();
    loan_.WaitReturned();
    return status;
  }

 private:
  std::shared_ptr<const ContentStub> stub_;
  // Outlives rw_; released as soon as the call is over.
  std::optional<CallContext> call_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, api::WriteContentResponse>> rw_;
  PayloadLoan loan_;
};

// The answers of a server-streamed call, given to receive until it wants no
// more; then the rest of the call is cancelled.
template <class Answer, class Receiver>
grpc::Status ReceiveAll(CallContext& call, grpc::ClientReader<Answer>& stream,
                        const Receiver& receive) {
  Answer answer;
  while (stream.Read(&answer)) {
    if (!receive(answer)) {
      call->TryCancel();
      break;
    }
  }
  return stream.Finish();
}

class GrpcContentTransport final : public ContentTransport {
 public:
  explicit GrpcContentTransport(std::shared_ptr<grpc::Channel> channel)
      : stub_(std::make_shared<const ContentStub>(std::move(channel))) {}

  grpc::Status Info(const Context& ctx, const api::InfoRequest& request,
                    api::InfoResponse* answer) const override {
    CallContext call(ctx);
    return stub_->stub->Info(call.get(), request, answer);
  }

  grpc::Status Update(const Context& ctx, const api::UpdateRequest& request,
                      api::UpdateResponse* answer) const override {
    CallContext call(ctx);
    return stub_->stub->Update(call.get(), request, answer);
  }

  grpc::Status List(const Context& ctx, const api::ListContentRequest& request,
                    const ListReceiver& receive) const override {
    CallContext call(ctx);
    auto stream = stub_->stub->List(call.get(), request);
    return ReceiveAll(call, *stream, receive);
  }

  grpc::Status Read(const Context& ctx, const api::ReadContentRequest& request,
                    const ReadReceiver& receive) const override {
    CallContext call(ctx);
    auto stream = stub_->stub->Read(call.get(), request);
    return ReceiveAll(call, *stream, receive);
  }

  grpc::Status Abort(const Context& ctx, const api::AbortRequest& request) const override {
    CallContext call(ctx);
    google::protobuf::Empty answer;
    return stub_->stub->Abort(call.get(), request, &answer);
  }

  std::unique_ptr<ContentWriteStream> OpenWrite(const Context& ctx) const override {
    return std::make_unique<GrpcWriteStream>(stub_, ctx);
  }

 private:
  std::shared_ptr<const ContentStub> stub_;
};

}  // namespace

std::shared_ptr<const ContentTransport> NewGrpcContentTransport(
    std::shared_ptr<grpc::Channel> channel) {
  return std::make_shared<const GrpcContentTransport>(std::move(channel));
}

}  // namespace ferrobake
