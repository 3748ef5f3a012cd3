#include "import/image_store.h"

#include "daemon/grpc_errors.h"

namespace ferrobake {

namespace images = containerd::services::images::v1;

namespace {

// Seconds of 0001-01-01T00:00:00Z before the Unix epoch.
constexpr int64_t kZeroTimeSeconds = -62135596800;

}  // namespace

void TimeToProto(const RecordTime& t, google::protobuf::Timestamp* out) {
  if (!t) {
    out->set_seconds(kZeroTimeSeconds);
    out->set_nanos(0);
    return;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  int64_t seconds = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    seconds -= 1;
  }
  out->set_seconds(seconds);
  out->set_nanos(static_cast<int32_t>(nanos));
}

RecordTime TimeFromProto(const google::protobuf::Timestamp& t) {
  // The nanosecond clock spans about 292 years either side of 1970.
  constexpr int64_t kLimit = 9000000000;
  if (t.seconds() == kZeroTimeSeconds && t.nanos() == 0) return std::nullopt;
  if (t.seconds() <= -kLimit || t.seconds() >= kLimit) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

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

ImageStore::ImageStore(const Client& client) : stub_(images::Images::NewStub(client.channel())) {}

Result<ImageRecord> ImageStore::Get(const Context& ctx, const std::string& name) const {
  images::GetImageRequest req;
  req.set_name(name);
  images::GetImageResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->Get(call.get(), req, &resp)));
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
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->Create(call.get(), req, &resp)));
  return ImageFromProto(resp.image());
}

Result<ImageRecord> ImageStore::Update(const Context& ctx, const ImageRecord& record,
                                       const std::vector<std::string>& field_paths) const {
  images::UpdateImageRequest req;
  ImageToProto(record, req.mutable_image());
  if (!field_paths.empty()) {
    for (const std::string& p : field_paths) req.mutable_update_mask()->add_paths(p);
  }
  images::UpdateImageResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->Update(call.get(), req, &resp)));
  return ImageFromProto(resp.image());
}

}  // namespace ferrobake
