// Acceptance: archives written by independent tools (umoci builds the image,
// skopeo and tar write it; testing/foreign_archives.h) go through the whole
// job with the built binary against the private daemon, the bundle runs under
// runc, and the daemon is left holding exactly what the archive described:
// image records, reference labels down to every layer, the committed chain of
// snapshots, the container record, and no lease.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "container/container_store.h"
#include "daemon/leases.h"
#include "import/content_routines.h"
#include "import/content_store.h"
#include "import/image_store.h"
#include "testing/daemon_test_util.h"
#include "testing/foreign_archives.h"
#include "testing/private_daemon.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"
#include "testing/wrapped_run.h"
#include "unpack/snapshotter.h"

namespace ferrobake::testing {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

constexpr char kDockerManifestType[] = "application/vnd.docker.distribution.manifest.v2+json";
constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";
const std::string kRef = "containerd.io/gc.ref.content.";

const ForeignArchives& Archives() {
  const auto& made = SharedForeignArchives();
  if (!made) {
    ADD_FAILURE() << "umoci and skopeo could not write the archives: " << made.error().text();
    static const ForeignArchives kNone;
    return kNone;
  }
  return *made;
}

// The chain IDs of diff_ids, base first: the first is the first diff ID, each
// next one the digest of the previous chain ID, a blank and the next diff ID.
std::vector<std::string> ChainIDs(const std::vector<std::string>& diff_ids) {
  std::vector<std::string> chain;
  for (const auto& d : diff_ids) {
    chain.push_back(chain.empty() ? d : Sha256Digest(chain.back() + " " + d));
  }
  return chain;
}

// The daemon's labels on blob digest (empty when it has no such blob).
std::map<std::string, std::string> LabelsOf(const ContentStore& content,
                                            const std::string& digest) {
  auto info = content.Info(DefaultNs(), digest);
  EXPECT_OK(info) << digest;
  return info ? info->labels : std::map<std::string, std::string>{};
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

// Records, reference labels, snapshots, container record and leases after a
// successful run on archive a that created container id.  The digests of the
// layers the image's manifest names go to manifest_layers.
void ExpectDaemonState(const ForeignArchive& a, const std::string& id,
                       std::vector<std::string>* manifest_layers = nullptr) {
  auto client = ConnectPrivate();
  const Context ctx = DefaultNs();
  const ImageStore images(*client);
  const ContentStore content(*client);

  // One record per name, all with the archive's target.
  std::string target;
  for (const auto& name : a.image_names) {
    SCOPED_TRACE("image " + name);
    auto record = images.Get(ctx, name);
    ASSERT_OK(record);
    if (a.docker) {
      EXPECT_EQ(record->target.media_type, kDockerManifestType);
      EXPECT_EQ(record->target.annotations["io.containerd.image.name"], name);
    } else {
      EXPECT_EQ(record->target.digest, a.target_digest);
      EXPECT_EQ(record->target.media_type, a.target_media_type);
    }
    if (target.empty()) target = record->target.digest;
    EXPECT_EQ(record->target.digest, target) << "every tag names the same image";
  }

  // An index is labelled with the linux/amd64 manifest only.
  std::string manifest_digest = target;
  if (a.target_media_type == kIndexType) {
    auto labels = LabelsOf(content, target);
    EXPECT_EQ(labels[kRef + "m.0"], a.platform_manifest);
    EXPECT_THAT(KeysWithPrefix(labels, kRef), ElementsAre(kRef + "m.0"));
    manifest_digest = a.platform_manifest;
  }

  // The manifest (generated for the Docker form) names the archive's
  // configuration and layer blobs, and is labelled with each of them.
  Descriptor desc;
  desc.digest = manifest_digest;
  auto bytes = ReadBlob(ctx, content, desc);
  ASSERT_OK(bytes);
  auto manifest = nlohmann::json::parse(*bytes);
  EXPECT_EQ(manifest["config"]["digest"], a.config_digest);
  ASSERT_THAT(manifest["layers"], SizeIs(a.layer_digests.size()));
  auto labels = LabelsOf(content, manifest_digest);
  EXPECT_EQ(labels[kRef + "config"], a.config_digest);
  EXPECT_THAT(KeysWithPrefix(labels, kRef + "l."), SizeIs(a.layer_digests.size()));
  for (size_t i = 0; i < a.layer_digests.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    const std::string digest = manifest["layers"][i]["digest"];
    const std::string media_type = manifest["layers"][i]["mediaType"];
    if (manifest_layers != nullptr) manifest_layers->push_back(digest);
    EXPECT_EQ(labels[kRef + "l." + std::to_string(i)], digest);
    auto layer_labels = LabelsOf(content, digest);
    auto uncompressed = layer_labels.find("containerd.io/uncompressed");
    if (a.docker && digest != a.layer_digests[i]) {
      // A Docker-form layer whose gzip twin an earlier unpack labelled with
      // this diff ID is named by the twin instead of the archive's file.
      EXPECT_EQ(media_type, "application/vnd.docker.image.rootfs.diff.tar.gzip");
      ASSERT_NE(uncompressed, layer_labels.end()) << "a blob other than the archive's";
      EXPECT_EQ(uncompressed->second, a.diff_ids[i]);
      continue;
    }
    EXPECT_EQ(digest, a.layer_digests[i]);
    if (a.docker) {
      EXPECT_EQ(media_type, "application/vnd.docker.image.rootfs.diff.tar");
    }
    // Unpacking labels a blob it applied with its uncompressed digest; a
    // layer applied earlier from another archive's blob keeps no label.
    if (uncompressed != layer_labels.end()) {
      EXPECT_EQ(uncompressed->second, a.diff_ids[i]);
    }
  }

  // The configuration holds the whole chain; each layer is a committed
  // snapshot on its parent, and the container's snapshot sits on top.
  const std::vector<std::string> chain = ChainIDs(a.diff_ids);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(LabelsOf(content, a.config_digest)["containerd.io/gc.ref.snapshot.overlayfs"],
            chain.back());
  const Snapshotter snapshots(*client, "overlayfs");
  for (size_t i = 0; i < chain.size(); ++i) {
    auto info = snapshots.Stat(ctx, chain[i]);
    ASSERT_OK(info) << "layer " << i;
    EXPECT_EQ(info->kind, snapshots::Kind::kCommitted) << "layer " << i;
    EXPECT_EQ(info->parent, i == 0 ? "" : chain[i - 1]) << "layer " << i;
  }
  auto active = snapshots.Stat(ctx, id);
  ASSERT_OK(active);
  EXPECT_EQ(active->kind, snapshots::Kind::kActive);
  EXPECT_EQ(active->parent, chain.back());

  auto container = ContainerStore(*client).Get(ctx, id);
  ASSERT_OK(container);
  EXPECT_EQ(container->image, a.image_names.front());
  EXPECT_EQ(container->snapshotter, "overlayfs");
  EXPECT_EQ(container->snapshot_key, id);
  EXPECT_EQ(container->runtime.name, "io.containerd.runc.v2");
  EXPECT_TRUE(container->spec.has_value());

  auto leases = LeaseManager(*client).List(ctx);
  ASSERT_OK(leases);
  EXPECT_THAT(*leases, IsEmpty()) << "every stage must end its lease";
}

// --- the archives are what the suite claims to cover ------------------------------

// Each case stands for a form the tools write; should a tool version write
// another form (say, compress the Docker form's layers), the case would stop
// covering what it is named for, so the forms are checked first.
TEST(ForeignArchivesTest, ToolsWroteTheCoveredForms) {
  const ForeignArchives& all = Archives();
  ASSERT_THAT(all.archives, SizeIs(9));
  RecordProperty("skopeo", all.skopeo_version);
  RecordProperty("umoci", all.umoci_version);
  std::printf("archives written by %s and %s\n", all.skopeo_version.c_str(),
              all.umoci_version.c_str());

  struct Form {
    const char* name;
    bool docker;
    bool gzip;  // every layer blob gzip (else none)
    size_t layers;
    size_t names;
  };
  const Form kForms[] = {
      {"docker-tags", true, false, ForeignFacts::kBaseLayers, 3},
      {"oci-gzip", false, true, ForeignFacts::kBaseLayers, 1},
      {"oci-plain", false, false, ForeignFacts::kBaseLayers, 1},
      {"oci-zstd", false, false, ForeignFacts::kBaseLayers, 1},
      {"oci-tags", false, true, ForeignFacts::kBaseLayers, 2},
      {"oci-docker-types", false, true, ForeignFacts::kBaseLayers, 1},
      {"multi", false, true, ForeignFacts::kBaseLayers, 1},
      {"many-docker", true, false, ForeignFacts::kManyLayers, 1},
      {"many-oci", false, true, ForeignFacts::kManyLayers, 1},
  };
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    const ForeignArchive* a = all.Find(f.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->docker, f.docker);
    EXPECT_THAT(a->layer_gzip, SizeIs(f.layers));
    EXPECT_THAT(a->layer_gzip, Each(f.gzip));
    EXPECT_THAT(a->diff_ids, SizeIs(f.layers));
    EXPECT_THAT(a->image_names, SizeIs(f.names));
  }
  // The Docker form reaches each layer through a link <id>/layer.tar, and
  // GNU tar names everything of a directory "./"-first.
  for (const char* name : {"docker-tags", "many-docker"}) {
    EXPECT_THAT(all.Find(name)->listing,
                Contains(MatchesRegex(R"(l.* [0-9a-f]{64}/layer\.tar -> \.\./[0-9a-f]{64}\.tar)")))
        << name;
  }
  EXPECT_THAT(all.Find("oci-tags")->listing, Each(MatchesRegex(R"(.* \./.*)")));

  // The amd64 image is not the index's first entry, so taking the first
  // would run the arm64 one.
  EXPECT_THAT(all.Find("oci-zstd")->layer_media_types, Each(EndsWith("+zstd")));
  EXPECT_EQ(all.Find("oci-docker-types")->target_media_type, kDockerManifestType);
  const ForeignArchive* multi = all.Find("multi");
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->platform_position, 1);
  EXPECT_EQ(multi->target_media_type, kIndexType);
  EXPECT_FALSE(multi->platform_manifest.empty());
  EXPECT_FALSE(multi->other_platform_manifest.empty());
  EXPECT_NE(multi->platform_manifest, multi->other_platform_manifest);
}

// --- every archive goes through the whole job -----------------------------------

// Runs the tool on a, whose first image is image and whose container is id;
// runs the bundle under runc and checks the daemon's state (see
// ExpectDaemonState for manifest_layers).
void RunWholeJob(const ForeignArchive& a, const std::string& image, const std::string& id,
                 std::vector<std::string>* manifest_layers = nullptr) {
  SCOPED_TRACE(a.name);
  ASSERT_FALSE(a.image_names.empty());
  EXPECT_EQ(a.image_names.front(), image) << "the archive's first name";

  const std::string bundle = MakeTempDir("ferrobake-accept-bundle") + "/bundle";
  WrappedRun run(a.path, bundle);
  RunResult result = run.Finish();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(LogMessages(result.err),
              ElementsAre("Opening " + a.path, "Successfully imported image " + image));
  ExpectNothingLeft(run);

  EXPECT_TRUE(std::filesystem::is_empty(bundle + "/rootfs"));
  auto config = nlohmann::json::parse(ReadFileForTest(bundle + "/config.json"));
  EXPECT_EQ(config["process"]["cwd"], ForeignFacts::kWorkingDir);
  EXPECT_EQ(config["process"]["user"]["uid"], 1000);

  RunResult ran =
      RunBundle(bundle, "ferrobake-accept-" + a.name + "-" + std::to_string(getpid()));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, a.expected_output);

  ExpectDaemonState(a, id, manifest_layers);
}

struct Case {
  const char* test_name;
  const char* archive;  // ForeignArchive::name
  const char* image;    // the name in the progress line
  const char* id;       // the container id and snapshot key
};

class ForeignArchiveTest : public ::testing::TestWithParam<Case> {};

TEST_P(ForeignArchiveTest, BecomesARunnableBundleAndLeavesTheDaemonInOrder) {
  const Case& c = GetParam();
  const ForeignArchive* a = Archives().Find(c.archive);
  ASSERT_NE(a, nullptr);
  RunWholeJob(*a, c.image, c.id);
}

const Case kCases[] = {
    // Three tags of one image, plain layers reached through per-layer links.
    {"DockerThreeTags", "docker-tags", "docker.io/accept/docker:latest",
     "docker.io-accept-docker-latest"},
    {"OciGzipLayers", "oci-gzip", "accept-gzip:1.0", "accept-gzip-1.0"},
    {"OciPlainLayers", "oci-plain", "accept-plain:1.0", "accept-plain-1.0"},
    {"OciZstdLayers", "oci-zstd", "accept-zstd:1.0", "accept-zstd-1.0"},
    // Tarred by GNU tar from skopeo's layout directory: "./" names, two tags.
    {"OciLayoutTwoTags", "oci-tags", "accept-tags:a", "accept-tags-a"},
    // The OCI layout with Docker manifest and configuration media types.
    {"OciLayoutDockerTypes", "oci-docker-types", "accept-v2s2:1.0", "accept-v2s2-1.0"},
    // The linux/amd64 image of an index whose first entry is arm64.
    {"OciIndexOfTwoPlatforms", "multi", "accept-multi:1.0", "accept-multi-1.0"},
};

INSTANTIATE_TEST_SUITE_P(WrittenByOtherTools, ForeignArchiveTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.test_name); });

// The 46-layer image, first as an OCI archive (gzip layers), then as a Docker
// save archive (plain layers).  The second import finds the gzip twins that
// the first unpack labelled with their diff IDs, so its generated manifest
// names them instead of the archive's plain files, and unpacking finds every
// layer in place.  Only this test applies the 42 layers above the shared base,
// so for them the twins are certain.
TEST(ManyLayersTest, OciThenDockerFormSharesTheGzipBlobs) {
  const ForeignArchive* oci = Archives().Find("many-oci");
  const ForeignArchive* docker = Archives().Find("many-docker");
  ASSERT_NE(oci, nullptr);
  ASSERT_NE(docker, nullptr);
  RunWholeJob(*oci, "accept-many:oci", "accept-many-oci");
  std::vector<std::string> layers;
  RunWholeJob(*docker, "docker.io/accept/many:docker", "docker.io-accept-many-docker", &layers);
  ASSERT_THAT(layers, SizeIs(ForeignFacts::kManyLayers));
  for (int i = ForeignFacts::kBaseLayers; i < ForeignFacts::kManyLayers; ++i) {
    EXPECT_EQ(layers[i], oci->layer_digests[i]) << "layer " << i;
    EXPECT_NE(layers[i], docker->layer_digests[i]) << "layer " << i;
  }
}

}  // namespace
}  // namespace ferrobake::testing
