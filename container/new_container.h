// Creating a container record in the daemon, and reading its spec back.
//
// NewContainer assembles the record on the client by running creation
// options in order inside a lease of its own (so a snapshot prepared early is
// held while no record refers to it yet), then stores it with one request.
// Nothing made by a failed creation is removed: a prepared snapshot stays,
// covered only by the released lease.
//
// Thread safety: the functions keep no state; a Container is immutable and
// borrows the Client, which must outlive it.

#ifndef FERROBAKE_CONTAINER_NEW_CONTAINER_H_
#define FERROBAKE_CONTAINER_NEW_CONTAINER_H_

#include <functional>
#include <string>
#include <vector>

#include "container/container_record.h"
#include "container/default_spec.h"
#include "container/runtime_spec.h"
#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/errors.h"
#include "unpack/image.h"
#include "unpack/snapshotter.h"

namespace ferrobake {

// An edit of the container record being assembled.
using NewContainerOpts = std::function<Status(const Context&, const Client&, ContainerRecord&)>;

// Prepares the container's writable snapshot key on top of the image's layer
// chain, on the record's snapshotter (resolved when empty: the namespace's
// default-snapshotter label, else "overlayfs"), and names the image.
// Failures of RootFS, the resolution and Prepare come back unchanged; an
// existing key fails with ErrAlreadyExists before anything else is done.
NewContainerOpts WithNewSnapshot(const std::string& key, const StoredImage& image,
                                 const std::vector<snapshots::Opt>& opts = {});

// Generates the runtime spec with opts and packs it into the record.
NewContainerOpts WithNewSpec(const std::vector<SpecOpts>& opts);

// A container as the daemon stored it.
class Container {
 public:
  Container(const Client& client, ContainerRecord record)
      : client_(&client), record_(std::move(record)) {}

  const std::string& ID() const { return record_.id; }
  const ContainerRecord& Record() const { return record_; }

  // Reads the record again and parses its spec.  A record without a spec, or
  // one that is not valid JSON, fails with the JSON reader's error.
  Result<oci::Spec> Spec(const Context& ctx) const;

 private:
  const Client* client_;
  ContainerRecord record_;
};

// Creates the container id with the client's runtime, running opts in order
// inside a lease.  The first failing option ends it (no record is stored);
// the daemon's answer to Create is returned mapped.  A record too large for
// the connection's message limit is not sent: "container \"ID\": create
// request of at least N bytes (container spec M bytes) is larger than the
// 16777216-byte message limit".
Result<Container> NewContainer(const Context& ctx, const Client& client, const std::string& id,
                               const std::vector<NewContainerOpts>& opts);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_NEW_CONTAINER_H_
