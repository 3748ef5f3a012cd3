// The media types of image documents and layers: the one table of their
// names.  What class a type belongs to (index, manifest, configuration,
// layer) is decided in unpack/media_type_class.h.
//
// Media types are compared as exact, case-sensitive strings.
//
// Thread safety: constants only.

#ifndef FERROBAKE_DAEMON_MEDIA_TYPES_H_
#define FERROBAKE_DAEMON_MEDIA_TYPES_H_

namespace ferrobake {

// Indexes (lists of manifests).
inline constexpr char kMediaTypeOCIIndex[] = "application/vnd.oci.image.index.v1+json";
inline constexpr char kMediaTypeDockerManifestList[] =
    "application/vnd.docker.distribution.manifest.list.v2+json";

// Manifests.
inline constexpr char kMediaTypeOCIManifest[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr char kMediaTypeDockerManifest[] =
    "application/vnd.docker.distribution.manifest.v2+json";

// Configurations.  The first two are image configurations proper; the
// checkpoint types are configurations we know to have no children.
inline constexpr char kMediaTypeOCIConfig[] = "application/vnd.oci.image.config.v1+json";
inline constexpr char kMediaTypeDockerConfig[] = "application/vnd.docker.container.image.v1+json";
inline constexpr char kMediaTypeCheckpointCRIU[] =
    "application/vnd.containerd.container.criu.checkpoint.criu.tar";
inline constexpr char kMediaTypeCheckpointConfig[] =
    "application/vnd.containerd.container.checkpoint.config.v1+proto";

// Layers.  Every type that begins with kMediaTypeOCILayerPrefix is a layer,
// whatever follows (plain, gzip, zstd, non-distributable ...).
inline constexpr char kMediaTypeOCILayerPrefix[] = "application/vnd.oci.image.layer.";
inline constexpr char kMediaTypeOCILayer[] = "application/vnd.oci.image.layer.v1.tar";
inline constexpr char kMediaTypeOCILayerGzip[] = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr char kMediaTypeOCILayerZstd[] = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr char kMediaTypeOCILayerNonDistributable[] =
    "application/vnd.oci.image.layer.nondistributable.v1.tar";
inline constexpr char kMediaTypeDockerLayer[] = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr char kMediaTypeDockerLayerGzip[] =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr char kMediaTypeDockerLayerForeign[] =
    "application/vnd.docker.image.rootfs.foreign.diff.tar";
inline constexpr char kMediaTypeDockerLayerForeignGzip[] =
    "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_MEDIA_TYPES_H_
