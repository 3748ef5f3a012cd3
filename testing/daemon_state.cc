#include "testing/daemon_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "container/container_store.h"
#include "daemon/client.h"
#include "daemon/descriptor.h"
#include "daemon/leases.h"
#include "import/blob_io.h"
#include "import/content_store.h"
#include "import/digester.h"
#include "import/image_store.h"
#include "testing/daemon_test_util.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "unpack/snapshotter.h"

namespace ferrobake::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr char kDockerManifestType[] = "application/vnd.docker.distribution.manifest.v2+json";
constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";
const std::string kRef = std::string(kLabelDomain) + "/gc.ref.content.";

// Reads the blob desc names and checks its size and its content's digest.
Result<std::string> ReadVerified(const Context& ctx, const ContentStore& store,
                                 const Descriptor& desc) {
  FB_ASSIGN_OR_RETURN(std::string bytes, ReadBlob(ctx, store, desc));
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), desc.size) << desc.digest;
  EXPECT_EQ(Sha256Of(bytes), desc.digest) << "the stored blob does not match its digest";
  return bytes;
}

Descriptor DescriptorOf(const nlohmann::json& d) {
  Descriptor desc;
  desc.media_type = d.value("mediaType", "");
  desc.digest = d.value("digest", "");
  desc.size = d.value("size", int64_t{-1});
  return desc;
}

// The daemon's labels on blob digest (empty when it has no such blob).
std::map<std::string, std::string> LabelsOf(const ContentStore& content,
                                            const std::string& digest) {
  auto info = content.Info(DefaultNs(), digest);
  EXPECT_OK(info) << digest;
  return info ? info->labels : std::map<std::string, std::string>{};
}

// The chain IDs of a layer stack, worked out here rather than by the tool's
// code: the first is the first diff ID, the next one the digest of the
// previous chain ID, a blank and the next diff ID.
std::vector<std::string> ChainIDs(const std::vector<std::string>& diff_ids) {
  std::vector<std::string> chain;
  for (const auto& d : diff_ids) {
    chain.push_back(chain.empty() ? d : Sha256Digest(chain.back() + " " + d));
  }
  return chain;
}

// The keys of labels that begin with prefix.
std::vector<std::string> KeysWithPrefix(const std::map<std::string, std::string>& labels,
                                        const std::string& prefix) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : labels) {
    if (k.starts_with(prefix)) keys.push_back(k);
  }
  return keys;
}

}  // namespace

void ExpectDaemonState(const DaemonState& want, std::vector<std::string>* manifest_layers) {
  ASSERT_FALSE(want.image_names.empty());
  SCOPED_TRACE(want.image_names.front());
  auto client = ConnectPrivate();
  const Context ctx = DefaultNs();
  const ContentStore content(*client);

  // One record per name, all with the same target.
  Descriptor target;
  for (const auto& name : want.image_names) {
    SCOPED_TRACE("image " + name);
    auto record = ImageStore(*client).Get(ctx, name);
    ASSERT_OK(record);
    if (want.docker) {
      EXPECT_EQ(record->target.media_type, kDockerManifestType);
      EXPECT_EQ(record->target.annotations["io.containerd.image.name"], name);
    }
    if (!want.target_digest.empty()) {
      EXPECT_EQ(record->target.digest, want.target_digest);
    }
    if (!want.target_media_type.empty()) {
      EXPECT_EQ(record->target.media_type, want.target_media_type);
    }
    if (target.digest.empty()) target = record->target;
    EXPECT_EQ(record->target.digest, target.digest) << "every tag names the same image";
  }

  // An index is labelled with the linux/amd64 manifest only.
  Descriptor manifest_desc = target;
  if (target.media_type == kIndexType) {
    ASSERT_OK(ReadVerified(ctx, content, target));
    auto labels = LabelsOf(content, target.digest);
    EXPECT_EQ(labels[kRef + "m.0"], want.platform_manifest);
    EXPECT_THAT(KeysWithPrefix(labels, kRef), ElementsAre(kRef + "m.0"));
    manifest_desc = Descriptor{};
    manifest_desc.digest = want.platform_manifest;
  }

  // The manifest (generated for the Docker form) names the configuration and
  // the layer blobs, and is labelled with each of them.
  auto manifest_bytes = manifest_desc.size > 0 ? ReadVerified(ctx, content, manifest_desc)
                                               : ReadBlob(ctx, content, manifest_desc);
  ASSERT_OK(manifest_bytes);
  EXPECT_EQ(Sha256Of(*manifest_bytes), manifest_desc.digest);
  const nlohmann::json manifest = nlohmann::json::parse(*manifest_bytes, nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  const Descriptor config_desc = DescriptorOf(manifest["config"]);
  if (!want.config_digest.empty()) {
    EXPECT_EQ(config_desc.digest, want.config_digest);
  }
  const nlohmann::json& layers = manifest["layers"];
  if (!want.layer_digests.empty()) {
    ASSERT_THAT(layers, SizeIs(want.layer_digests.size()));
  }
  auto labels = LabelsOf(content, manifest_desc.digest);
  EXPECT_EQ(labels[kRef + "config"], config_desc.digest);
  EXPECT_THAT(KeysWithPrefix(labels, kRef + "l."), SizeIs(layers.size()));

  // The configuration holds the diff IDs of the whole chain.
  auto config_bytes = ReadVerified(ctx, content, config_desc);
  ASSERT_OK(config_bytes);
  const nlohmann::json config = nlohmann::json::parse(*config_bytes, nullptr, false);
  ASSERT_TRUE(config.is_object());
  const std::vector<std::string> diff_ids =
      config["rootfs"].value("diff_ids", std::vector<std::string>{});
  if (!want.diff_ids.empty()) {
    EXPECT_EQ(diff_ids, want.diff_ids);
  }
  ASSERT_EQ(layers.size(), diff_ids.size());

  for (size_t i = 0; i < layers.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    const Descriptor layer = DescriptorOf(layers[i]);
    if (manifest_layers != nullptr) manifest_layers->push_back(layer.digest);
    EXPECT_EQ(labels[kRef + "l." + std::to_string(i)], layer.digest);
    ASSERT_OK(ReadVerified(ctx, content, layer));
    auto layer_labels = LabelsOf(content, layer.digest);
    auto uncompressed = layer_labels.find(std::string(kLabelDomain) + "/uncompressed");
    if (want.docker && !want.layer_digests.empty() && layer.digest != want.layer_digests[i]) {
      // A Docker-form layer whose gzip twin an earlier unpack labelled with
      // this diff ID is named by the twin instead of the archive's file.
      EXPECT_EQ(layer.media_type, "application/vnd.docker.image.rootfs.diff.tar.gzip");
      ASSERT_NE(uncompressed, layer_labels.end()) << "a blob other than the archive's";
      EXPECT_EQ(uncompressed->second, diff_ids[i]);
      continue;
    }
    if (!want.layer_digests.empty()) {
      EXPECT_EQ(layer.digest, want.layer_digests[i]);
    }
    if (want.docker && !want.layer_digests.empty()) {
      EXPECT_EQ(layer.media_type, "application/vnd.docker.image.rootfs.diff.tar");
    }
    // Unpacking labels a blob it applied with its uncompressed digest; a
    // layer applied earlier from another archive's blob keeps no label.
    if (want.every_layer_labelled) {
      EXPECT_NE(uncompressed, layer_labels.end()) << "no uncompressed label";
    }
    if (uncompressed != layer_labels.end()) {
      EXPECT_EQ(uncompressed->second, diff_ids[i]);
    }
  }

  // The configuration is labelled with the chain's top; each layer is a
  // committed snapshot on its parent, and the container's snapshot sits on top.
  const std::vector<std::string> chain = ChainIDs(diff_ids);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(LabelsOf(content,
                     config_desc.digest)[std::string(kLabelDomain) + "/gc.ref.snapshot.overlayfs"],
            chain.back());
  const Snapshotter snapshots(*client, "overlayfs");
  for (size_t i = 0; i < chain.size(); ++i) {
    auto info = snapshots.Stat(ctx, chain[i]);
    ASSERT_OK(info) << "layer " << i;
    EXPECT_EQ(info->kind, snapshots::Kind::kCommitted) << "layer " << i;
    EXPECT_EQ(info->parent, i == 0 ? "" : chain[i - 1]) << "layer " << i;
  }
  auto active = snapshots.Stat(ctx, want.container_id);
  ASSERT_OK(active);
  EXPECT_EQ(active->kind, snapshots::Kind::kActive);
  EXPECT_EQ(active->parent, chain.back());

  auto container = ContainerStore(*client).Get(ctx, want.container_id);
  ASSERT_OK(container);
  EXPECT_EQ(container->image, want.image_names.front());
  EXPECT_EQ(container->snapshotter, "overlayfs");
  EXPECT_EQ(container->snapshot_key, want.container_id);
  EXPECT_EQ(container->runtime.name, "io.containerd.runc.v2");
  EXPECT_TRUE(container->spec.has_value());

  auto leases = LeaseManager(*client).List(ctx);
  ASSERT_OK(leases);
  EXPECT_THAT(*leases, IsEmpty()) << "every stage must end its lease";
}

}  // namespace ferrobake::testing
