// Layer descriptors for the images of a Docker-form archive.
//
// The archive names its layers by file; the generated manifest needs each
// layer's media type, digest and size.  A layer that an earlier import (or
// recompression) already stored in gzip form, labelled with this layer's
// digest as its uncompressed content, is described by that gzip twin instead,
// without reading it.  Every other layer is told apart as gzip or plain from
// its first bytes, and with compression asked for, a plain layer is stored
// again gzip-compressed and described by that copy.
//
// Thread safety: runs on the caller's thread; nothing is shared.

#ifndef FERROBAKE_IMPORT_RESOLVE_LAYERS_H_
#define FERROBAKE_IMPORT_RESOLVE_LAYERS_H_

#include <map>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "import/byte_source.h"
#include "import/content_store.h"

namespace ferrobake {

// The key of the label that names the digest of a blob's uncompressed content.
inline constexpr char kLabelUncompressed[] = "containerd.io/uncompressed";

// The stored files of an archive by path: digest and size only.
using BlobTable = std::map<std::string, Descriptor>;

// The descriptors (media type, digest, size) of the layer files named by
// layer_paths, in order.  Paths are looked up in blobs exactly as written.
// Failures: "layer %q not found"; "failure checking for compressed blobs: ..."
// when listing twins fails; "failed to open %q (%s): ..." (path, digest) and
// "failed to detect compression for %q: ..." while inspecting a layer;
// compressBlob's own failures unwrapped.
Result<std::vector<Descriptor>> ResolveLayers(const Context& ctx, const ContentStore& store,
                                              const std::vector<std::string>& layer_paths,
                                              const BlobTable& blobs, bool compress);

// Stores the gzip compression of source (read to its end) as a new blob under
// ref with the commit labels, writing from offset 0 even over an earlier
// partial ingest of ref.  Returns its digest and size (no media type).
// Failures: "failed to open writer: ...", "failed to get writer status: ...",
// "failed to commit: ..." (a commit answered ErrAlreadyExists is success), or
// the compression or source error; the ingest is aborted on failure.
Result<Descriptor> CompressBlob(const Context& ctx, const ContentStore& store, ByteSource& source,
                                const std::string& ref,
                                const std::map<std::string, std::string>& labels);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_RESOLVE_LAYERS_H_
