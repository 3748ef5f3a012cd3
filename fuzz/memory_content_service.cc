/*
 * Adapts gRPC's synchronous Content service to a MemoryContent and owns the in-process server that
 * carries it. A call arrives on the channel, its handler in Impl passes the message to the store,
 * and the store's status becomes the call's own. The accessors ask that same store without gRPC,
 * so they see what calls have written, whichever route SharedStore picked.
 */
#include "fuzz/memory_content_service.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <cstdlib>
#include <string_view>

#include "content.grpc.pb.h"
#include "fuzz/memory_content_transport.h"

namespace ferrobake::fuzzing {

namespace cs = containerd::services::content::v1;

// Each call handed to the MemoryContent, message in, message out.
class MemoryContentService::Impl final : public cs::Content::Service {
 public:
  explicit Impl(MemoryContent& content) : content_(content) {}

  grpc::Status Info(grpc::ServerContext*, const cs::InfoRequest* req,
                    cs::InfoResponse* resp) override {
    return content_.Info(*req, resp);
  }

  grpc::Status Update(grpc::ServerContext*, const cs::UpdateRequest* req,
                      cs::UpdateResponse* resp) override {
    return content_.Update(*req, resp);
  }

  grpc::Status List(grpc::ServerContext*, const cs::ListContentRequest* req,
                    grpc::ServerWriter<cs::ListContentResponse>* writer) override {
    cs::ListContentResponse resp;
    grpc::Status st = content_.List(*req, &resp);
    // An empty listing ends the stream with its status alone, without a message.
    if (st.ok() && resp.info_size() > 0) writer->Write(resp);
    return st;
  }

  grpc::Status Read(grpc::ServerContext* ctx, const cs::ReadContentRequest* req,
                    grpc::ServerWriter<cs::ReadContentResponse>* writer) override {
    // Cancellation is looked at before each answer; either that or a failed write returns false,
    // which stops the store's sending.
    return content_.Read(*req, [ctx, writer](const cs::ReadContentResponse& resp) {
      return !ctx->IsCancelled() && writer->Write(resp);
    });
  }

  grpc::Status Write(grpc::ServerContext*,
                     grpc::ServerReaderWriter<cs::WriteContentResponse, cs::WriteContentRequest>*
                         stream) override {
    cs::WriteContentRequest req;
    // A client that closes without a request has taken no ref, so there is nothing to release.
    if (!stream->Read(&req)) return grpc::Status::OK;
    // Copied because the loop reads later requests into req, and those may carry no ref.
    const std::string ref = req.ref();
    grpc::Status st = content_.OpenWrite(req);
    // Returns without CloseWrite: this stream does not hold the ref, and another one may.
    if (!st.ok()) return st;
    cs::WriteContentResponse resp;
    do {
      st = content_.WriteStep(ref, req, &resp);
      // A refused step leaves its error in st, a failed answer leaves OK; both still reach
      // CloseWrite below.
      if (!st.ok() || !stream->Write(resp)) break;
    } while (stream->Read(&req));
    content_.CloseWrite(ref);
    return st;
  }

  grpc::Status Abort(grpc::ServerContext*, const cs::AbortRequest* req,
                     google::protobuf::Empty*) override {
    return content_.Abort(*req);
  }

 private:
  MemoryContent& content_;
};

MemoryContentService::MemoryContentService()
    : content_(std::make_unique<MemoryContent>()), impl_(std::make_unique<Impl>(*content_)) {
  grpc::ServerBuilder builder;
  builder.RegisterService(impl_.get());
  // 16 << 20 is 16777216 bytes (16 MiB), set here and on the channel because each end applies its
  // own limits.
  builder.SetMaxReceiveMessageSize(16 << 20);
  builder.SetMaxSendMessageSize(16 << 20);
  server_ = builder.BuildAndStart();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 << 20);
  args.SetMaxSendMessageSize(16 << 20);
  channel_ = server_->InProcessChannel(args);
}

MemoryContentService::~MemoryContentService() {
  // Runs before the members are destroyed, since handlers use impl_ and content_.
  server_->Shutdown();
  server_->Wait();
}

void MemoryContentService::Reset() { content_->Reset(); }

void MemoryContentService::LimitWrites(std::string ref_prefix, int64_t max_bytes) {
  content_->LimitWrites(std::move(ref_prefix), max_bytes);
}

std::optional<std::string> MemoryContentService::Blob(const std::string& digest) const {
  return content_->Blob(digest);
}

std::optional<std::map<std::string, std::string>> MemoryContentService::Labels(
    const std::string& digest) const {
  return content_->Labels(digest);
}

size_t MemoryContentService::blob_count() const { return content_->blob_count(); }

size_t MemoryContentService::open_streams() const { return content_->open_streams(); }

MemoryContentService& SharedService() {
  static MemoryContentService* service = new MemoryContentService();
  return *service;
}

const ContentStore& SharedStore() {
  static constexpr char kWholePathVariable[] = "FERROBAKE_FUZZ_WHOLE_PATH";
  static const ContentStore* store = [] {
    const char* whole_path = std::getenv(kWholePathVariable);
    // Only the exact text "1" selects gRPC; "0", "true" or an empty value do not. The choice is
    // made once, so later changes to the variable have no effect.
    if (whole_path != nullptr && std::string_view(whole_path) == "1") {
      return new ContentStore(SharedService().channel());
    }
    return new ContentStore(NewMemoryContentTransport(SharedService().content()));
  }();
  return *store;
}

}  // namespace ferrobake::fuzzing
