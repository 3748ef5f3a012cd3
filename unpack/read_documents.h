// Reading an index or a manifest that a descriptor names: the blob is read
// whole, parsed, and held to the kind its descriptor says.
//
// A descriptor decides how its blob is read, while other readers go by the
// document's own "mediaType".  A document that reads one way as a manifest
// and another as an index would be two images, one for each reader, under
// one digest; so a document must not claim to be other than its descriptor
// says, nor hold the members of the other kind:
//   - its own "mediaType", when present, is its descriptor's;
//   - a manifest holds no "manifests";
//   - an index holds no "config" and no "layers".
// Failures are of kind ErrInvalidDocument and name the document's digest and
// the disagreement, for example
//   manifest sha256:...: holds "manifests", the entries of an index
//
// Thread safety: the functions keep no state; safe from any thread.

#ifndef FERROBAKE_UNPACK_READ_DOCUMENTS_H_
#define FERROBAKE_UNPACK_READ_DOCUMENTS_H_

#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "import/content_store.h"
#include "unpack/documents.h"

namespace ferrobake {

// The index or manifest that desc names.  Fails with the content store's
// read errors, the parse errors (ErrInvalidDocument) and the kind checks
// above.
Result<Index> ReadIndex(const Context& ctx, const ContentStore& store, const Descriptor& desc);
Result<Manifest> ReadManifest(const Context& ctx, const ContentStore& store,
                              const Descriptor& desc);

// The kind checks alone, for a document desc names.
Status CheckIndexKind(const Descriptor& desc, const Index& index);
Status CheckManifestKind(const Descriptor& desc, const Manifest& manifest);

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_READ_DOCUMENTS_H_
