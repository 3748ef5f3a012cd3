// The client of the daemon's Containers service: storing a new container
// record and reading one back.
//
// Thread safety: a ContainerStore may be used from several threads.  It keeps
// the connection alive on its own.

#ifndef FERROBAKE_CONTAINER_CONTAINER_STORE_H_
#define FERROBAKE_CONTAINER_CONTAINER_STORE_H_

#include <memory>
#include <string>

#include "container/container_record.h"
#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/errors.h"

namespace containerd::services::containers::v1 {
class Container;
}

namespace ferrobake {

// Record <-> message.  The record's times are not sent: a new record always
// travels with the zero time, which the daemon replaces with its own.  A
// message without a runtime reads back as an empty runtime.
void ContainerToProto(const ContainerRecord& record,
                      containerd::services::containers::v1::Container* out);
ContainerRecord ContainerFromProto(const containerd::services::containers::v1::Container& c);

struct ContainersStub;  // the generated service stub, defined in container_store.cc

class ContainerStore {
 public:
  // Builds the client over client.channel(); makes no call.
  explicit ContainerStore(const Client& client);

  // Stores a new record and returns it as the daemon answered.  A taken or
  // invalid id fails with the daemon's mapped error (ErrAlreadyExists,
  // ErrInvalidArgument).
  Result<ContainerRecord> Create(const Context& ctx, const ContainerRecord& record) const;

  // The record with this id; unknown ids fail with ErrNotFound.
  Result<ContainerRecord> Get(const Context& ctx, const std::string& id) const;

 private:
  std::shared_ptr<const ContainersStub> stub_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_CONTAINER_STORE_H_
