/*
 * Reads a blob by its descriptor, parses it and refuses a document that contradicts the kind the
 * descriptor gives it. ReadIndex and ReadManifest take the same steps in the same order and return
 * the first error met; the kind checks can also be called alone on a document already parsed.
 */
#include "unpack/read_documents.h"

#include <string>

#include "import/blob_io.h"

namespace ferrobake {

namespace {

Unexpected<Error> Disagrees(const char* kind, const Descriptor& desc, const std::string& what) {
  return Fail(
      Error::OfKind(ErrInvalidDocument, std::string(kind) + " " + desc.digest + ": " + what));
}

Status CheckOwnMediaType(const char* kind, const Descriptor& desc, const std::string& own) {
  // A document without its own media type passes; one that states it must equal the descriptor's
  // exactly.
  if (own.empty() || own == desc.media_type) return Ok();
  return Disagrees(
      kind, desc,
      "its own media type " + Quote(own) + " is not its descriptor's " + Quote(desc.media_type));
}

}  // namespace

// The first disagreement ends the check, so a document with several reports only one, the media
// type before the members.
Status CheckIndexKind(const Descriptor& desc, const Index& index) {
  FB_RETURN_IF_ERROR(CheckOwnMediaType("index", desc, index.media_type));
  if (index.has_config) return Disagrees("index", desc, "holds \"config\", a member of a manifest");
  if (index.has_layers) return Disagrees("index", desc, "holds \"layers\", a member of a manifest");
  return Ok();
}

Status CheckManifestKind(const Descriptor& desc, const Manifest& manifest) {
  FB_RETURN_IF_ERROR(CheckOwnMediaType("manifest", desc, manifest.media_type));
  if (manifest.has_manifests) {
    return Disagrees("manifest", desc, "holds \"manifests\", the entries of an index");
  }
  return Ok();
}

Result<Index> ReadIndex(const Context& ctx, const ContentStore& store, const Descriptor& desc) {
  FB_ASSIGN_OR_RETURN(std::string blob, ReadBlob(ctx, store, desc));
  FB_ASSIGN_OR_RETURN(Index index, ParseIndex(blob));
  // The check needs the parsed members, so it comes last, and an index that fails it is not
  // returned.
  FB_RETURN_IF_ERROR(CheckIndexKind(desc, index));
  return index;
}

Result<Manifest> ReadManifest(const Context& ctx, const ContentStore& store,
                              const Descriptor& desc) {
  FB_ASSIGN_OR_RETURN(std::string blob, ReadBlob(ctx, store, desc));
  FB_ASSIGN_OR_RETURN(Manifest manifest, ParseManifest(blob));
  FB_RETURN_IF_ERROR(CheckManifestKind(desc, manifest));
  return manifest;
}

}  // namespace ferrobake
