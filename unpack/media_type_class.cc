/*
 * Sorts media types into classes by comparing them with the constants of daemon/media_types.h.
 * ClassOf asks the four predicates in turn and returns the class of the first that accepts, or
 * kUnknown when none does.
 */
#include "unpack/media_type_class.h"

namespace ferrobake {

bool IsIndexType(std::string_view media_type) {
  return media_type == kMediaTypeOCIIndex || media_type == kMediaTypeDockerManifestList;
}

bool IsManifestType(std::string_view media_type) {
  return media_type == kMediaTypeOCIManifest || media_type == kMediaTypeDockerManifest;
}

bool IsKnownConfigType(std::string_view media_type) {
  return media_type == kMediaTypeOCIConfig || media_type == kMediaTypeDockerConfig ||
         media_type == kMediaTypeCheckpointCRIU || media_type == kMediaTypeCheckpointConfig;
}

bool IsLayerType(std::string_view media_type) {
  if (media_type.starts_with(kMediaTypeOCILayerPrefix)) return true;
  // Without a "+", find returns npos and substr keeps the whole string. With "+zstd+extra" at the
  // end, both suffixes are cut, since the search stops at the first "+".
  std::string_view base = media_type.substr(0, media_type.find('+'));
  return base == kMediaTypeDockerLayer || base == kMediaTypeDockerLayerGzip ||
         base == kMediaTypeDockerLayerForeign || base == kMediaTypeDockerLayerForeignGzip;
}

MediaTypeClass ClassOf(std::string_view media_type) {
  if (IsIndexType(media_type)) return MediaTypeClass::kIndex;
  if (IsManifestType(media_type)) return MediaTypeClass::kManifest;
  if (IsKnownConfigType(media_type)) return MediaTypeClass::kConfig;
  if (IsLayerType(media_type)) return MediaTypeClass::kLayer;
  return MediaTypeClass::kUnknown;
}

}  // namespace ferrobake
