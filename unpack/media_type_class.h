// The class each media type belongs to: index, manifest, known
// configuration or layer.  Everything that decides by media type asks here.
//
// Media types are compared as exact, case-sensitive strings.
//
// Thread safety: pure functions over constants; safe from any thread.

#ifndef FERROBAKE_UNPACK_MEDIA_TYPE_CLASS_H_
#define FERROBAKE_UNPACK_MEDIA_TYPE_CLASS_H_

#include <string_view>

#include "daemon/media_types.h"

namespace ferrobake {

enum class MediaTypeClass {
  kIndex,
  kManifest,
  kConfig,  // a known configuration type
  kLayer,
  kUnknown,  // anything outside the table
};

// The class of media_type; kUnknown for types outside the table.
MediaTypeClass ClassOf(std::string_view media_type);

bool IsIndexType(std::string_view media_type);
bool IsManifestType(std::string_view media_type);
bool IsKnownConfigType(std::string_view media_type);

// True for every type that begins with the OCI layer prefix, and for the four
// Docker layer types.  A Docker type is tested by its base, the part before
// the first "+"; the suffixes after it play no part.
bool IsLayerType(std::string_view media_type);

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_MEDIA_TYPE_CLASS_H_
