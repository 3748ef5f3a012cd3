/*
 * Builds the Docker manifest and index values in memory, and stores already encoded bytes as a
 * blob named by their own digest.
 */
#include "import/docker_manifest.h"

#include "daemon/media_types.h"
#include "import/byte_source.h"
#include "import/blob_io.h"
#include "import/digester.h"

namespace ferrobake {

Manifest DockerManifest(Descriptor config, std::vector<Descriptor> layers) {
  Manifest m;
  m.schema_version = 2;
  m.media_type = kMediaTypeDockerManifest;
  m.config = std::move(config);
  m.layers = std::move(layers);
  return m;
}

Index NewGeneratedIndex() {
  Index index;
  index.schema_version = 2;
  return index;
}

Result<Descriptor> WriteManifest(const Context& ctx, const ContentStore& store, std::string bytes,
                                 const std::string& media_type) {
  Descriptor desc;
  desc.media_type = media_type;
  desc.digest = Sha256Of(bytes);
  desc.size = static_cast<int64_t>(bytes.size());
  // Digest and size must be taken before this move, which may leave bytes empty.
  MemorySource source(std::move(bytes));
  // An error returns here, so a caller gets a descriptor only after the write succeeded.
  FB_RETURN_IF_ERROR(WriteBlob(ctx, store, "manifest-" + desc.digest, source, desc));
  return desc;
}

}  // namespace ferrobake
