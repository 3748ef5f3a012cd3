// The documents generated for archives in the Docker save form: one image
// manifest per image and one index over them, encoded as compact JSON with a
// fixed key order so that the same archive always yields the same bytes (and so
// the same digests), and written into the content store in one message each.
//
// Thread safety: the functions keep no state; they may run on any thread.

#ifndef FERROBAKE_IMPORT_DOCKER_MANIFEST_H_
#define FERROBAKE_IMPORT_DOCKER_MANIFEST_H_

#include <optional>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/errors.h"
#include "unpack/descriptor.h"

namespace ferrobake {

class ContentStore;
class JsonWriter;

inline constexpr char kMediaTypeOCIIndex[] = "application/vnd.oci.image.index.v1+json";
inline constexpr char kMediaTypeDockerManifest[] =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr char kMediaTypeDockerConfig[] = "application/vnd.docker.container.image.v1+json";
inline constexpr char kMediaTypeDockerLayer[] = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr char kMediaTypeDockerLayerGzip[] =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";

// An image manifest: schemaVersion 2 and the Docker manifest media type are
// implied.
struct GeneratedManifest {
  Descriptor config;
  std::vector<Descriptor> layers;
};

// An index: schemaVersion 2 implied; no annotations.  manifests stays unset
// until the first entry is added, and an unset list is written as null.
struct GeneratedIndex {
  std::optional<std::vector<Descriptor>> manifests;
};

// Writes d as a JSON object: mediaType, digest, size, urls, annotations,
// platform, leaving out mediaType, urls, annotations and platform when empty.
void WriteDescriptorJson(JsonWriter& w, const Descriptor& d);

// The compact JSON texts of the documents.
std::string EncodeManifest(const GeneratedManifest& manifest);
std::string EncodeIndex(const GeneratedIndex& index);

// Stores bytes as a blob under the ref "manifest-" + digest with its digest and
// size known up front, so a store that already holds it answers at the first
// status exchange.  Returns {media_type, digest, size}.  On failure returns the
// content store's error.
Result<Descriptor> WriteManifest(const Context& ctx, ContentStore& store, std::string bytes,
                                 const std::string& media_type);

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_DOCKER_MANIFEST_H_
