/*
 * Calls containerd's snapshots service over gRPC. Each call fills a request with the snapshotter's
 * name and a key, wraps the caller's Context in a CallContext, and has CheckGRPC turn the gRPC
 * status into an error before any response is used. Prepare and Commit first run their options on
 * a scratch Info, of which only the labels are sent. The remaining functions convert between
 * protobuf messages and the program's own Info and Mount.
 */
#include "unpack/snapshotter.h"

#include <utility>

#include "daemon/grpc_errors.h"
#include "daemon/timestamp.h"
#include "snapshots.grpc.pb.h"

namespace ferrobake {

namespace pb = containerd::services::snapshots::v1;

// The generated stub of the Snapshots service, kept out of the header.
struct SnapshotsStub {
  explicit SnapshotsStub(const std::shared_ptr<grpc::Channel>& channel)
      : stub(pb::Snapshots::NewStub(channel)) {}
  std::unique_ptr<pb::Snapshots::Stub> stub;
};

namespace {

// Options work on an Info, so they are applied to an empty one and its labels taken out. The
// labels come back even when an option failed, so callers must look at status first.
std::map<std::string, std::string> LabelsOf(const std::vector<snapshots::Opt>& options,
                                            Status& status) {
  snapshots::Info info;
  status = ApplyOptions(info, options);
  return std::move(info.labels);
}

}  // namespace

namespace snapshots {

// The closure owns its map, so the Opt does not depend on the caller's. Labels are merged into
// those already set: with a=1 and b=2 present, adding a=3 leaves a=3 and b=2.
Opt WithLabels(std::map<std::string, std::string> labels) {
  return [labels = std::move(labels)](Info& info) -> Status {
    for (const auto& [k, v] : labels) info.labels[k] = v;
    return Ok();
  };
}

Info InfoFromProto(const pb::Info& info) {
  Info out;
  switch (info.kind()) {
    case pb::ACTIVE:
      out.kind = Kind::kActive;
      break;
    case pb::VIEW:
      out.kind = Kind::kView;
      break;
    // Any kind other than the two above counts as committed, not just COMMITTED itself.
    default:
      out.kind = Kind::kCommitted;
      break;
  }
  out.name = info.name();
  out.parent = info.parent();
  for (const auto& [k, v] : info.labels()) out.labels.emplace(k, v);
  out.created = TimeFromProto(info.created_at());
  out.updated = TimeFromProto(info.updated_at());
  return out;
}

}  // namespace snapshots

Mount MountFromProto(const containerd::types::Mount& m) {
  Mount out;
  out.type = m.type();
  out.source = m.source();
  out.options.assign(m.options().begin(), m.options().end());
  return out;
}

void MountToProto(const Mount& m, containerd::types::Mount* out) {
  out->set_type(m.type);
  out->set_source(m.source);
  // Options are appended, while type and source are replaced, so out should arrive without
  // options.
  for (const std::string& o : m.options) out->add_options(o);
}

namespace {
std::vector<Mount> MountsFromProto(
    const google::protobuf::RepeatedPtrField<containerd::types::Mount>& mounts) {
  std::vector<Mount> out;
  out.reserve(mounts.size());
  for (const auto& m : mounts) out.push_back(MountFromProto(m));
  return out;
}
}  // namespace

Snapshotter::Snapshotter(const Client& client, std::string name)
    : stub_(std::make_shared<SnapshotsStub>(client.channel())), name_(std::move(name)) {}

Result<snapshots::Info> Snapshotter::Stat(const Context& ctx, const std::string& key) const {
  pb::StatSnapshotRequest req;
  req.set_snapshotter(name_);
  req.set_key(key);
  pb::StatSnapshotResponse resp;
  // Named so that it outlives the call, which gets only the pointer from get().
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Stat(call.get(), req, &resp)));
  return snapshots::InfoFromProto(resp.info());
}

Result<std::vector<Mount>> Snapshotter::Mounts(const Context& ctx, const std::string& key) const {
  pb::MountsRequest req;
  req.set_snapshotter(name_);
  req.set_key(key);
  pb::MountsResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Mounts(call.get(), req, &resp)));
  return MountsFromProto(resp.mounts());
}

Result<std::vector<Mount>> Snapshotter::Prepare(const Context& ctx, const std::string& key,
                                                const std::string& parent,
                                                const std::vector<snapshots::Opt>& options) const {
  Status applied;
  auto labels = LabelsOf(options, applied);
  // A failed option returns before any request is sent, so no snapshot is created.
  if (!applied) return Fail(applied.error());
  pb::PrepareSnapshotRequest req;
  req.set_snapshotter(name_);
  req.set_key(key);
  req.set_parent(parent);
  // The map is local, so its values can be moved out; its keys are const and are copied.
  for (auto& [k, v] : labels) (*req.mutable_labels())[k] = std::move(v);
  pb::PrepareSnapshotResponse resp;
  CallContext call(ctx);
  FB_RETURN_IF_ERROR(CheckGRPC(stub_->stub->Prepare(call.get(), req, &resp)));
  return MountsFromProto(resp.mounts());
}

// The key names the active snapshot to commit, and name is what the committed one will be called.
Status Snapshotter::Commit(const Context& ctx, const std::string& name, const std::string& key,
                           const std::vector<snapshots::Opt>& options) const {
  Status applied;
  auto labels = LabelsOf(options, applied);
  if (!applied) return applied;
  pb::CommitSnapshotRequest req;
  req.set_snapshotter(name_);
  req.set_name(name);
  req.set_key(key);
  for (auto& [k, v] : labels) (*req.mutable_labels())[k] = std::move(v);
  google::protobuf::Empty resp;
  CallContext call(ctx);
  return CheckGRPC(stub_->stub->Commit(call.get(), req, &resp));
}

Status Snapshotter::Remove(const Context& ctx, const std::string& key) const {
  pb::RemoveSnapshotRequest req;
  req.set_snapshotter(name_);
  req.set_key(key);
  google::protobuf::Empty resp;
  CallContext call(ctx);
  // The reply is an empty message, so the checked status is the whole result.
  return CheckGRPC(stub_->stub->Remove(call.get(), req, &resp));
}

}  // namespace ferrobake
