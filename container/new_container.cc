/*
 * Builds a container record on the client by letting each option edit it in turn, stores it in the
 * daemon, and reads its spec back on request. The snapshot option fills in the snapshotter,
 * snapshot key and image name; the spec option packs a spec generated from the record as it stands
 * at that point, so the order of options decides what it can see. Options run in the lease's
 * context, and a size check stands between the last of them and the single store request.
 */
#include "container/new_container.h"

#include "container/container_store.h"
#include "container/type_url.h"
#include "daemon/allocation_failure.h"
#include "daemon/dialer.h"
#include "daemon/leases.h"
#include "unpack/chain_id.h"

namespace ferrobake {

NewContainerOpts WithNewSnapshot(const std::string& key, const StoredImage& image,
                                 const std::vector<snapshots::Opt>& opts) {
  // key and opts are copied but image is held by reference, so the image must live until the
  // option has run.
  return [key, &image, opts](const Context& ctx, const Client& client,
                             ContainerRecord& record) -> Status {
    FB_ASSIGN_OR_RETURN(std::vector<std::string> diff_ids, image.RootFS(ctx));
    // Without layers the chain ID is empty, and the snapshot is prepared without a parent.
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
  // A missing spec becomes empty text, so the JSON reader reports it like any malformed spec.
  return oci::UnmarshalSpec(record.spec ? record.spec->value() : std::string());
}

namespace {

// A lower bound of the encoded size of the create request for record: the
// bytes of its texts and packed messages alone, without protobuf's tags and
// lengths.
size_t RequestSizeAtLeast(const ContainerRecord& record) {
  // Id and key "web", image "fake:1", runtime "io.containerd.runc.v2" and snapshotter "overlayfs"
  // give 3 + 6 + 21 + 9 + 3 = 42.
  size_t n = record.id.size() + record.image.size() + record.runtime.name.size() +
             record.snapshotter.size() + record.snapshot_key.size();
  for (const auto& [k, v] : record.labels) n += k.size() + v.size();
  auto any = [&n](const google::protobuf::Any& a) { n += a.type_url().size() + a.value().size(); };
  if (record.runtime.options) any(*record.runtime.options);
  if (record.spec) any(*record.spec);
  for (const auto& [k, v] : record.extensions) {
    n += k.size();
    any(v);
  }
  return n;
}

// The connection would refuse to send a request over its message limit with
// a text that names neither the request nor what made it large.
Status CheckRequestSize(const ContainerRecord& record) {
  const size_t at_least = RequestSizeAtLeast(record);
  // The sum leaves out framing, so a request just under the limit passes here and can still be
  // refused by the connection.
  if (at_least <= static_cast<size_t>(kMaxMessageSize)) return Ok();
  const size_t spec = record.spec ? record.spec->value().size() : 0;
  return Fail("container " + Quote(record.id) + ": create request of at least " +
              std::to_string(at_least) + " bytes (container spec " + std::to_string(spec) +
              " bytes) is larger than the " + std::to_string(kMaxMessageSize) +
              "-byte message limit");
}

}  // namespace

Result<Container> NewContainer(const Context& ctx, const Client& client, const std::string& id,
                               const std::vector<NewContainerOpts>& opts) {
  auto create = [&](const Context& lease_ctx) -> Result<ContainerRecord> {
    ContainerRecord record;
    record.id = id;
    record.runtime.name = client.runtime();
    for (const auto& opt : opts) FB_RETURN_IF_ERROR(opt(lease_ctx, client, record));
    FB_RETURN_IF_ERROR(CheckRequestSize(record));
    return ContainerStore(client).Create(lease_ctx, record);
  };
  FB_ASSIGN_OR_RETURN(ContainerRecord created, InLease(client, ctx, "create container", create));
  // Wraps the daemon's answer, not the record sent, so the times it stamped are included.
  return Container(client, std::move(created));
}

}  // namespace ferrobake
