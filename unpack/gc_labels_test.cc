/*
 * Checks that ChildGCLabels picks a child's garbage-collection label key from its media type, one
 * table row per type. Configurations and checkpoints share one complete key, while the manifest,
 * layer and fallback keys end in a dot, to which SetChildrenMappedLabels appends a number.
 */
#include "unpack/gc_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/media_types.h"

namespace ferrobake {
namespace {

TEST(ChildGCLabelsTest, KeyByMediaType) {
  struct Case {
    std::string media_type;
    std::string key;
  } cases[] = {
      {kMediaTypeOCIConfig, "containerd.io/gc.ref.content.config"},
      {kMediaTypeDockerConfig, "containerd.io/gc.ref.content.config"},
      {kMediaTypeCheckpointCRIU, "containerd.io/gc.ref.content.config"},
      {kMediaTypeCheckpointConfig, "containerd.io/gc.ref.content.config"},
      {kMediaTypeOCIManifest, "containerd.io/gc.ref.content.m."},
      {kMediaTypeDockerManifest, "containerd.io/gc.ref.content.m."},
      {kMediaTypeOCILayerZstd, "containerd.io/gc.ref.content.l."},
      {kMediaTypeDockerLayerGzip, "containerd.io/gc.ref.content.l."},
      {kMediaTypeDockerLayerForeign, "containerd.io/gc.ref.content.l."},
      {kMediaTypeOCIIndex, "containerd.io/gc.ref.content."},
      {kMediaTypeDockerManifestList, "containerd.io/gc.ref.content."},
      {"application/json", "containerd.io/gc.ref.content."},
  };
  for (const Case& c : cases) {
    Descriptor d;
    d.media_type = c.media_type;
    // Compares the whole vector, so a surplus key fails the row just as a wrong one does.
    EXPECT_EQ(ChildGCLabels(d), std::vector<std::string>{c.key}) << c.media_type;
  }
}

}  // namespace
}  // namespace ferrobake
