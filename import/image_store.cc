/*
 * Converts image records to and from protobuf messages and sends them to the Images service as
 * blocking calls. Get, Create and Update take the same path: fill a request, build a call context
 * from ctx, return early if the gRPC status maps to an error, then convert the answered image. The
 * stub is the only state, and copies of a store share it.
 */
#include "import/image_store.h"

#include "daemon/grpc_errors.h"
#include "images.grpc.pb.h"

namespace ferrobake {

namespace images = containerd::services::images::v1;

// The generated stub of the Images service, kept out of the header.
struct ImagesStub {
  explicit ImagesStub(const std::shared_ptr<grpc::Channel>& channel)
      : stub(images::Images::NewStub(channel)) {}
  // A const ImagesStub still gives non-const access to the pointee, which lets the store's const
  // methods make calls.
  std::unique_ptr<images::Images::Stub> stub;
};

// Expects a fresh message: map insert keeps the old value of a key already present.
// mutable_target() marks the target as set even when the descriptor is empty.
void ImageToProto(const ImageRecord& record, images::Image* out) {
  out->set_name(record.name);
  out->mutable_labels()->insert(record.labels.begin(), record.labels.end());
  containerd::types::Descriptor* target = out->mutable_target();
  target->set_media_type(record.target.media_type);
  target->set_digest(record.target.digest);
  target->set_size(record.target.size);
  target->mutable_annotations()->insert(record.target.annotations.begin(),
                                        record.target.annotations.end());
  TimeToProto(record.created_at, out->mutable_created_at());
  TimeToProto(record.updated_at, out->mutable_updated_at());
}

ImageRecord ImageFromProto(const images::Image& image) {
  ImageRecord r;
  r.name = image.name();
  r.labels.insert(image.labels().begin(), image.labels().end());
  r.target.media_type = image.target().media_type();
  r.target.digest = image.target().digest();
  r.target.size = image.target().size();
  r.target.annotations.insert(image.target().annotations().begin(),
                              image.target().annotations().end());
  r.created_at = TimeFromProto(image.created_at());
  r.updated_at = TimeFromProto(image.updated_at());
  return r;
}

ImageStore::ImageStore(const Client& client)
    : stub_(std::make_shared<ImagesStub>(client.channel())) {}

Result<ImageRecord> ImageStore::Get(const Context& ctx, const std::string& name) const {
  images::GetImageRequest req;
  req.set_name(name);
  images::GetImageResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Get(call.get(), req, &resp)));
  // Without this check a missing image would convert to a record with an empty name and pass as
  // found.
  if (!resp.has_image()) {
    return Fail(Error::OfKind(ErrNotFound, "image " + Quote(name) + ": no record in answer"));
  }
  return ImageFromProto(resp.image());
}

Result<ImageRecord> ImageStore::Create(const Context& ctx, const ImageRecord& record) const {
  images::CreateImageRequest req;
  ImageToProto(record, req.mutable_image());
  images::CreateImageResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Create(call.get(), req, &resp)));
  // Unlike in Get, an answer without an image is no error here.
  return ImageFromProto(resp.image());
}

Result<ImageRecord> ImageStore::Update(const Context& ctx, const ImageRecord& record,
                                       const std::vector<std::string>& field_paths) const {
  images::UpdateImageRequest req;
  ImageToProto(record, req.mutable_image());
  // mutable_update_mask() makes the mask present, so it is reached only with a path to add. The
  // whole record travels either way.
  if (!field_paths.empty()) {
    for (const std::string& p : field_paths) req.mutable_update_mask()->add_paths(p);
  }
  images::UpdateImageResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Update(call.get(), req, &resp)));
  return ImageFromProto(resp.image());
}

}  // namespace ferrobake
