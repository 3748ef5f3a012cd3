// Applying one image layer as a committed snapshot named by its chain ID.
//
// A layer is prepared under a fresh extraction key on top of its parent chain,
// the daemon's diff service unpacks the blob into it, the digest it reports is
// checked against the layer's diff ID, and the key is committed under the
// chain ID.  A chain ID that already exists is left alone, and an
// already-exists answer from another unpacker that got there first counts as
// the layer being present: several unpackers of one image meet without harm.
//
// Thread safety: stateless; may be called from several threads at once.

#ifndef FERROBAKE_UNPACK_APPLY_LAYER_H_
#define FERROBAKE_UNPACK_APPLY_LAYER_H_

#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "unpack/diff_service.h"
#include "unpack/snapshotter.h"

namespace ferrobake {

// The media type every layer's Diff descriptor carries, whatever its blob is.
inline constexpr char kLayerDiffMediaType[] = "application/vnd.oci.image.layer.v1.tar";

struct Layer {
  Descriptor diff;  // media type kLayerDiffMediaType, digest = diff ID, size 0
  Descriptor blob;  // the manifest's layer descriptor, unchanged
};

// A new extraction key for the chain ID: "extract-", the nanoseconds of the
// current second, "-", four URL-safe base64 characters, a blank, the chain ID.
std::string NewExtractionKey(const std::string& chain_id);

// Brings ChainID(chain + layer diff ID) into existence.  Returns true when this
// call applied and committed the layer, false when it was already there (or
// another unpacker committed it first).
// Failures: "failed to stat snapshot <chain>", "failed to prepare extraction
// snapshot <key>", "failed to extract layer <diff id>", "wrong diff id
// calculated on extraction <digest>", "failed to commit snapshot <key>"; after
// a failed apply, check or commit the extraction snapshot is removed.
Result<bool> ApplyLayerWithOpts(const Context& ctx, const Layer& layer,
                                const std::vector<std::string>& chain, const Snapshotter& sn,
                                const DiffService& differ,
                                const std::vector<snapshots::Opt>& snapshot_opts = {},
                                const std::vector<diff::ApplyOpt>& apply_opts = {});

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_APPLY_LAYER_H_
