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

#include "testing/daemon_state.h"
#include "testing/foreign_archives.h"
#include "testing/private_daemon.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"
#include "testing/wrapped_run.h"

namespace ferrobake::testing {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

constexpr char kDockerManifestType[] = "application/vnd.docker.distribution.manifest.v2+json";
constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";

const ForeignArchives& Archives() {
  const auto& made = SharedForeignArchives();
  if (!made) {
    ADD_FAILURE() << "umoci and skopeo could not write the archives: " << made.error().text();
    static const ForeignArchives kNone;
    return kNone;
  }
  return *made;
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
// runs the bundle under runc and checks the daemon's state (the digests of the
// layers the image's manifest names go to manifest_layers).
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

  ExpectDaemonState({.image_names = a.image_names,
                     .container_id = id,
                     .docker = a.docker,
                     .target_digest = a.target_digest,
                     .target_media_type = a.target_media_type,
                     .platform_manifest = a.platform_manifest,
                     .config_digest = a.config_digest,
                     .layer_digests = a.layer_digests,
                     .diff_ids = a.diff_ids},
                    manifest_layers);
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
