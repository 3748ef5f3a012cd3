// The client of the daemon's diff service: applies a layer blob, already in
// the content store, onto the mounts of an active snapshot.
//
// The daemon reads the blob, decompresses it if needed, unpacks it onto the
// mounted snapshot and answers with the descriptor of the uncompressed
// content (its digest is the layer's diff ID).  Failures come back as errors
// of their kind with the daemon's text, unwrapped.
//
// Thread safety: a DiffService is immutable after construction and may be
// used from several threads at once.

#ifndef FERROBAKE_UNPACK_DIFF_SERVICE_H_
#define FERROBAKE_UNPACK_DIFF_SERVICE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "daemon/mount.h"

namespace containerd::types {
class Descriptor;
}

namespace ferrobake {
namespace diff {

// A payload for one stream processor of the daemon: a type URL and its
// serialized message.
struct TypedPayload {
  std::string type_url;
  std::string value;
  bool operator==(const TypedPayload&) const = default;
};

// What Apply sends beyond the descriptor and the mounts.
struct ApplyConfig {
  // Processor name -> payload.
  std::map<std::string, TypedPayload> processor_payloads;
};

// An edit of the ApplyConfig, given the request context and the descriptor
// being applied.
using ApplyOpt = std::function<Status(const Context&, const Descriptor&, ApplyConfig&)>;

// For tests: sets the processor payloads (later options overwrite earlier
// ones name by name); the tool applies layers without any.
ApplyOpt WithPayloads(std::map<std::string, TypedPayload> payloads);

}  // namespace diff

// Descriptor <-> wire message: media type, digest, size and annotations
// travel; URLs and platform never do.
void DescriptorToProto(const Descriptor& desc, containerd::types::Descriptor* out);
Descriptor DescriptorFromProto(const containerd::types::Descriptor& desc);

struct DiffStub;  // the generated service stub, defined in diff_service.cc

class DiffService {
 public:
  // A client of client's connection.  Makes no call.
  explicit DiffService(const Client& client);

  // Applies the blob desc onto mounts.  The options run first, in order; the
  // first that fails is returned and nothing is sent.  Returns the
  // descriptor of the applied, uncompressed content (no URLs, no platform).
  // An answer without that descriptor fails with an ErrUnknown error.
  Result<Descriptor> Apply(const Context& ctx, const Descriptor& desc,
                           const std::vector<Mount>& mounts,
                           const std::vector<diff::ApplyOpt>& options = {}) const;

 private:
  std::shared_ptr<const DiffStub> stub_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_DIFF_SERVICE_H_
