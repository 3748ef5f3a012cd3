/*
 * Runs a table of media types through ClassOf and the four predicates, and checks that they agree.
 * Each row gives a string and the class it should have, and one parameterised test derives the
 * expected answer of each predicate from that class. The rows cover the known types first, then
 * near misses that differ by case, a missing dot or an extra character.
 */
#include "unpack/media_type_class.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrobake {
namespace {

struct MediaTypeCase {
  std::string media_type;
  MediaTypeClass want_class;
};

class MediaTypeClassTest : public ::testing::TestWithParam<MediaTypeCase> {};

// A predicate must be true exactly when the wanted class is its own, so a kUnknown row expects all
// four to be false. A type accepted by two predicates would fail here even if ClassOf picked the
// right class.
TEST_P(MediaTypeClassTest, ClassAndLayerTestAgree) {
  const MediaTypeCase& c = GetParam();
  // The media type is streamed into the failure message because the suite has no name generator,
  // and the test names alone show just a row number.
  EXPECT_EQ(ClassOf(c.media_type), c.want_class) << c.media_type;
  EXPECT_EQ(IsLayerType(c.media_type), c.want_class == MediaTypeClass::kLayer) << c.media_type;
  EXPECT_EQ(IsIndexType(c.media_type), c.want_class == MediaTypeClass::kIndex) << c.media_type;
  EXPECT_EQ(IsManifestType(c.media_type), c.want_class == MediaTypeClass::kManifest)
      << c.media_type;
  EXPECT_EQ(IsKnownConfigType(c.media_type), c.want_class == MediaTypeClass::kConfig)
      << c.media_type;
}

// The rows around the OCI layer prefix fix where it ends: with the final dot and nothing after it
// the type is a layer, without that dot it is unknown. For Docker types ".tar.zstd" is unknown
// although ".tar+zstd+extra" passes, since only text after a "+" is cut. A leading "+" leaves an
// empty base, which matches nothing, and a trailing blank is enough to break an exact match.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaTypeClassTest,
    ::testing::Values(
        MediaTypeCase{"application/vnd.oci.image.index.v1+json", MediaTypeClass::kIndex},
        MediaTypeCase{"application/vnd.docker.distribution.manifest.list.v2+json",
                      MediaTypeClass::kIndex},
        MediaTypeCase{"application/vnd.oci.image.manifest.v1+json", MediaTypeClass::kManifest},
        MediaTypeCase{"application/vnd.docker.distribution.manifest.v2+json",
                      MediaTypeClass::kManifest},
        MediaTypeCase{"application/vnd.oci.image.config.v1+json", MediaTypeClass::kConfig},
        MediaTypeCase{"application/vnd.docker.container.image.v1+json", MediaTypeClass::kConfig},
        MediaTypeCase{"application/vnd.containerd.container.criu.checkpoint.criu.tar",
                      MediaTypeClass::kConfig},
        MediaTypeCase{"application/vnd.containerd.container.checkpoint.config.v1+proto",
                      MediaTypeClass::kConfig},
        // OCI layers: the prefix decides, any suffix passes.
        MediaTypeCase{"application/vnd.oci.image.layer.v1.tar", MediaTypeClass::kLayer},
        MediaTypeCase{"application/vnd.oci.image.layer.v1.tar+gzip", MediaTypeClass::kLayer},
        MediaTypeCase{"application/vnd.oci.image.layer.v1.tar+zstd", MediaTypeClass::kLayer},
        MediaTypeCase{"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip",
                      MediaTypeClass::kLayer},
        MediaTypeCase{"application/vnd.oci.image.layer.", MediaTypeClass::kLayer},
        // Docker layers: the base before the first "+" decides.
        MediaTypeCase{"application/vnd.docker.image.rootfs.diff.tar", MediaTypeClass::kLayer},
        MediaTypeCase{"application/vnd.docker.image.rootfs.diff.tar.gzip", MediaTypeClass::kLayer},
        MediaTypeCase{"application/vnd.docker.image.rootfs.foreign.diff.tar",
                      MediaTypeClass::kLayer},
        MediaTypeCase{"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip",
                      MediaTypeClass::kLayer},
        MediaTypeCase{"application/vnd.docker.image.rootfs.diff.tar+zstd+extra",
                      MediaTypeClass::kLayer},
        // Outside the table: exact, case-sensitive comparison.
        MediaTypeCase{"application/vnd.docker.image.rootfs.diff.tar.zstd",
                      MediaTypeClass::kUnknown},
        MediaTypeCase{"application/vnd.docker.image.rootfs.diff", MediaTypeClass::kUnknown},
        MediaTypeCase{"Application/vnd.oci.image.layer.v1.tar", MediaTypeClass::kUnknown},
        MediaTypeCase{"application/vnd.OCI.image.index.v1+json", MediaTypeClass::kUnknown},
        MediaTypeCase{"application/vnd.oci.image.index.v1+json ", MediaTypeClass::kUnknown},
        MediaTypeCase{"application/vnd.oci.image.layer", MediaTypeClass::kUnknown},
        MediaTypeCase{"+application/vnd.docker.image.rootfs.diff.tar", MediaTypeClass::kUnknown},
        MediaTypeCase{"application/json", MediaTypeClass::kUnknown},
        MediaTypeCase{"", MediaTypeClass::kUnknown}));

}  // namespace
}  // namespace ferrobake
