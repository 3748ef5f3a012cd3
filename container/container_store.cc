/*
 * Packs container records into the messages of containerd's Containers service, sends them over
 * gRPC and unpacks the replies. A create returns the record rebuilt from the daemon's answer, not
 * the caller's input, so fields the daemon fills in, such as the times, are current. A get sends
 * just the id and unpacks the same way. A failed call returns its error before the reply is read.
 */
#include "container/container_store.h"

#include "containers.grpc.pb.h"
#include "daemon/grpc_errors.h"
#include "daemon/timestamp.h"

namespace ferrobake {

namespace containers = containerd::services::containers::v1;

// The generated stub of the Containers service, kept out of the header.
struct ContainersStub {
  explicit ContainersStub(const std::shared_ptr<grpc::Channel>& channel)
      : stub(containers::Containers::NewStub(channel)) {}
  std::unique_ptr<containers::Containers::Stub> stub;
};

void ContainerToProto(const ContainerRecord& record, containers::Container* out) {
  out->set_id(record.id);
  for (const auto& [k, v] : record.labels) (*out->mutable_labels())[k] = v;
  out->set_image(record.image);
  auto* runtime = out->mutable_runtime();
  runtime->set_name(record.runtime.name);
  // mutable_options() marks the field present even when nothing is written to it, so it is called
  // only for a record that has options. The same holds for mutable_spec() below; the has_ checks
  // in ContainerFromProto rely on it.
  if (record.runtime.options) *runtime->mutable_options() = *record.runtime.options;
  if (record.spec) *out->mutable_spec() = *record.spec;
  out->set_snapshotter(record.snapshotter);
  out->set_snapshot_key(record.snapshot_key);
  // The daemon sets both times; a new record carries the zero time.
  TimeToProto(std::nullopt, out->mutable_created_at());
  TimeToProto(std::nullopt, out->mutable_updated_at());
  for (const auto& [k, v] : record.extensions) (*out->mutable_extensions())[k] = v;
}

ContainerRecord ContainerFromProto(const containers::Container& c) {
  ContainerRecord record;
  record.id = c.id();
  record.labels.insert(c.labels().begin(), c.labels().end());
  record.image = c.image();
  if (c.has_runtime()) {
    record.runtime.name = c.runtime().name();
    if (c.runtime().has_options()) record.runtime.options = c.runtime().options();
  }
  if (c.has_spec()) record.spec = c.spec();
  record.snapshotter = c.snapshotter();
  record.snapshot_key = c.snapshot_key();
  record.created_at = TimeFromProto(c.created_at());
  record.updated_at = TimeFromProto(c.updated_at());
  record.extensions.insert(c.extensions().begin(), c.extensions().end());
  return record;
}

// The shared_ptr fixes its deleter here, where ContainersStub is complete, so the forward
// declaration is enough for the header. Copies of a store share one stub.
ContainerStore::ContainerStore(const Client& client)
    : stub_(std::make_shared<ContainersStub>(client.channel())) {}

Result<ContainerRecord> ContainerStore::Create(const Context& ctx,
                                               const ContainerRecord& record) const {
  containers::CreateContainerRequest req;
  ContainerToProto(record, req.mutable_container());
  containers::CreateContainerResponse resp;
  // A gRPC client context serves a single call, so one is built per request.
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Create(call.get(), req, &resp)));
  return ContainerFromProto(resp.container());
}

Result<ContainerRecord> ContainerStore::Get(const Context& ctx, const std::string& id) const {
  containers::GetContainerRequest req;
  req.set_id(id);
  containers::GetContainerResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Get(call.get(), req, &resp)));
  return ContainerFromProto(resp.container());
}

}  // namespace ferrobake
