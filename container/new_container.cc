#include "container/new_container.h"

#include "container/container_store.h"
#include "container/type_url.h"
#include "daemon/allocation_failure.h"
#include "daemon/leases.h"
#include "unpack/chain_id.h"

namespace ferrobake {

NewContainerOpts WithNewSnapshot(const std::string& key, const ClientImage& image,
                                 const std::vector<snapshots::Opt>& opts) {
  return [key, &image, opts](const Context& ctx, const Client& client,
                             ContainerRecord& record) -> Status {
    FB_ASSIGN_OR_RETURN(std::vector<std::string> diff_ids, image.RootFS(ctx));
    const std::string parent = ChainID(diff_ids);
    FB_ASSIGN_OR_RETURN(std::string snapshotter,
                        client.ResolveSnapshotterName(ctx, record.snapshotter));
    record.snapshotter = snapshotter;
    FB_RETURN_IF_ERROR(Snapshotter(client, snapshotter).Prepare(ctx, key, parent, opts));
    record.snapshot_key = key;
    record.image = image.Name();
    return Ok();
  };
}

NewContainerOpts WithNewSpec(const std::vector<SpecOpts>& opts) {
  return [opts](const Context& ctx, const Client& client, ContainerRecord& record) -> Status {
    FB_ASSIGN_OR_RETURN(oci::Spec spec, GenerateSpec(ctx, client, record, opts));
    FB_ASSIGN_OR_RETURN(google::protobuf::Any any, MarshalAny(spec));
    record.spec = std::move(any);
    return Ok();
  };
}

Result<oci::Spec> Container::Spec(const Context& ctx) const {
  FB_ASSIGN_OR_RETURN(ContainerRecord record, ContainerStore(*client_).Get(ctx, record_.id));
  return oci::UnmarshalSpec(record.spec ? record.spec->value() : std::string());
}

Result<Container> NewContainer(const Context& ctx, const Client& client, const std::string& id,
                               const std::vector<NewContainerOpts>& opts) {
  FB_ASSIGN_OR_RETURN(LeaseScope lease, WithLease(client, ctx));
  auto create = [&]() -> Result<ContainerRecord> {
    ContainerRecord record;
    record.id = id;
    record.runtime.name = client.runtime();
    for (const auto& opt : opts) FB_RETURN_IF_ERROR(opt(lease.ctx, client, record));
    return ContainerStore(client).Create(lease.ctx, record);
  };
  auto created = CatchAllocationFailure("create container", create);
  (void)lease.done(lease.ctx);
  if (!created) return std::unexpected(created.error());
  return Container(client, std::move(*created));
}

}  // namespace ferrobake
