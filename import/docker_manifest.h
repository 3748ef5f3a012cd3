// The documents generated for archives in the Docker save form: one image
// manifest per image and one index over them.  They are encoded as compact
// JSON with a fixed key order (unpack/documents.h), so the same archive always
// yields the same bytes and so the same digests, and each is written into the
// content store in one message.
//
// Thread safety: the functions keep no state; they may run on any thread.

#ifndef FERROBAKE_IMPORT_DOCKER_MANIFEST_H_
#define FERROBAKE_IMPORT_DOCKER_MANIFEST_H_

#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "import/content_store.h"
#include "unpack/documents.h"

namespace ferrobake {

// The manifest of one Docker-form image: schema version 2, the Docker manifest
// media type, the configuration and the layers (base first).
Manifest DockerManifest(Descriptor config, std::vector<Descriptor> layers);

// An empty index of schema version 2; entries are appended to its manifests.
Index NewGeneratedIndex();

// Stores bytes as a blob under the ref "manifest-" + digest with its digest
// and size given up front, so a store that already holds it ends the write at
// the first status exchange; the bytes travel in one message.  Returns
// {media_type, digest, size}.  On failure returns the content store's error.
Result<Descriptor> WriteManifest(const Context& ctx, const ContentStore& store, std::string bytes,
                                 const std::string& media_type);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_DOCKER_MANIFEST_H_
