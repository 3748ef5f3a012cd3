#include "unpack/gc_labels.h"

#include "unpack/media_type_class.h"

namespace ferrobake {

std::vector<std::string> ChildGCLabels(const Descriptor& child) {
  const std::string& type = child.media_type;
  if (IsKnownConfigType(type)) return {kGCRefConfig};
  // Manifest lists and indexes are "anything else": only the two manifest
  // types get the manifest key.
  if (type == kMediaTypeOCIManifest || type == kMediaTypeDockerManifest) return {kGCRefManifest};
  if (IsLayerType(type)) return {kGCRefLayer};
  return {kGCRefContent};
}

}  // namespace ferrobake
