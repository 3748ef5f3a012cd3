/*
 * Turns an Apply call into one request to the daemon's Diff service. The options edit a fresh
 * ApplyConfig, then descriptor, mounts and payloads are copied into the protobuf request, the stub
 * sends it, and the applied descriptor in the answer is converted back. The stub is the only
 * state, and copies of a DiffService share it.
 */
#include "unpack/diff_service.h"

#include <utility>

#include "daemon/grpc_errors.h"
#include "diff.grpc.pb.h"
#include "unpack/snapshotter.h"

namespace ferrobake {

namespace pb = containerd::services::diff::v1;

// The generated stub of the Diff service, kept out of the header.
struct DiffStub {
  explicit DiffStub(const std::shared_ptr<grpc::Channel>& channel)
      : stub(pb::Diff::NewStub(channel)) {}
  std::unique_ptr<pb::Diff::Stub> stub;
};

namespace diff {

ApplyOpt WithPayloads(std::map<std::string, TypedPayload> payloads) {
  // The closure owns the payloads and copies them out, so one option can serve several Apply
  // calls.
  return [payloads = std::move(payloads)](const Context&, const Descriptor&,
                                          ApplyConfig& config) -> Status {
    for (const auto& [name, payload] : payloads) config.processor_payloads[name] = payload;
    return Ok();
  };
}

}  // namespace diff

// Adds to the annotations out already holds, so pass a fresh message if only those of desc are to
// travel.
void DescriptorToProto(const Descriptor& desc, containerd::types::Descriptor* out) {
  out->set_media_type(desc.media_type);
  out->set_digest(desc.digest);
  out->set_size(desc.size);
  for (const auto& [k, v] : desc.annotations) (*out->mutable_annotations())[k] = v;
}

Descriptor DescriptorFromProto(const containerd::types::Descriptor& desc) {
  Descriptor out;
  out.media_type = desc.media_type();
  out.digest = desc.digest();
  out.size = desc.size();
  for (const auto& [k, v] : desc.annotations()) out.annotations.emplace(k, v);
  return out;
}

DiffService::DiffService(const Client& client)
    : stub_(std::make_shared<DiffStub>(client.channel())) {}

Result<Descriptor> DiffService::Apply(const Context& ctx, const Descriptor& desc,
                                      const std::vector<Mount>& mounts,
                                      const std::vector<diff::ApplyOpt>& options) const {
  diff::ApplyConfig config;
  for (const diff::ApplyOpt& option : options) FB_RETURN_IF_ERROR(option(ctx, desc, config));

  pb::ApplyRequest req;
  DescriptorToProto(desc, req.mutable_diff());
  for (const Mount& m : mounts) MountToProto(m, req.add_mounts());
  for (const auto& [name, payload] : config.processor_payloads) {
    // The payload value is already serialized, so the Any is filled field by field; PackFrom would
    // need the message object.
    google::protobuf::Any& any = (*req.mutable_payloads())[name];
    any.set_type_url(payload.type_url);
    any.set_value(payload.value);
  }
  pb::ApplyResponse resp;
  CallContext call(ctx);
  // The status comes first: after a failed call, resp holds no answer to look at.
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Apply(call.get(), req, &resp)));
  if (!resp.has_applied()) {
    // The caller compares the applied digest with the layer's diff ID; an
    // answer without one cannot be checked, so it is refused here.
    return Fail(Error::OfKind(ErrUnknown, "diff service answered without the applied descriptor"));
  }
  return DescriptorFromProto(resp.applied());
}

}  // namespace ferrobake
