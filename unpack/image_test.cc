#include "unpack/image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "daemon/leases.h"
#include "daemon/random.h"
#include "import/blob_io.h"
#include "import/image_import.h"
#include "testing/daemon_test_util.h"
#include "testing/private_daemon.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "unpack/chain_id.h"
#include "unpack/image_walk.h"
#include "unpack/snapshotter.h"

namespace ferrobake {
namespace {

using testing::ImageArchive;
using testing::TarBuilder;

// Set on a layer blob by unpacking; the value is the layer's diff ID.
const std::string kUncompressed = std::string(kLabelDomain) + "/uncompressed";
// Set on the configuration blob; the value is the chain ID of the top snapshot. The daemon's
// collector follows this reference, so it keeps the whole chain alive. The last part of the key is
// the snapshotter's name and must match the one given to Unpack.
const std::string kSnapshotRef = std::string(kLabelDomain) + "/gc.ref.snapshot.overlayfs";

class UnpackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { client_ = testing::ConnectPrivate().release(); }

  // Imports the archive file and returns the first image's name.
  std::string ImportFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    auto records = Import(ctx_, *client_, fd);
    close(fd);
    EXPECT_OK(records);
    if (!records || records->empty()) return "";
    return records->front().name;
  }

  // Import reads from a file descriptor, so the bytes take a detour through a temporary file.
  std::string ImportBytes(const std::string& archive) {
    // Must be a writable array: mkstemp replaces the six X characters in place, and the resulting
    // path is used below.
    char path[] = "/tmp/ferrobake-unpack-test-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
    close(fd);
    std::string name = ImportFile(path);
    // The file can go as soon as ImportFile returns, since the import has finished reading by
    // then.
    unlink(path);
    return name;
  }

  std::string Label(const std::string& digest, const std::string& key) {
    auto info = ContentStore(*client_).Info(ctx_, digest);
    EXPECT_OK(info);
    if (!info) return "<no blob>";
    auto it = info->labels.find(key);
    return it == info->labels.end() ? "<absent>" : it->second;
  }

  void ExpectNoLeases() {
    auto leases = LeaseManager(*client_).List(ctx_);
    ASSERT_OK(leases);
    EXPECT_TRUE(leases->empty()) << leases->size() << " leases left, first " << leases->front().id;
  }

  // Every prefix of diff_ids is a committed snapshot on top of the previous one.
  void ExpectCommittedChain(const std::vector<std::string>& diff_ids) {
    Snapshotter sn(*client_, "overlayfs");
    std::vector<std::string> chain;
    std::string parent;
    for (const auto& d : diff_ids) {
      chain.push_back(d);
      auto info = sn.Stat(ctx_, ChainID(chain));
      ASSERT_OK(info);
      EXPECT_EQ(info->kind, snapshots::Kind::kCommitted);
      EXPECT_EQ(info->parent, parent);
      EXPECT_TRUE(info->labels.empty());
      parent = ChainID(chain);
    }
  }

  // The tag is part of the file names and contents, so images with different tags share no layers
  // and one test does not find its snapshots already made by another. With gzip_even, layers 0, 2,
  // 4 and so on are compressed and the rest are plain, which puts both forms into one chain.
  static ImageArchive SmallImage(const std::string& tag, int layers, bool gzip_even) {
    ImageArchive image;
    for (int i = 0; i < layers; ++i) {
      TarBuilder tar;
      tar.Dir("layer" + std::to_string(i)).File("layer" + std::to_string(i) + "/" + tag, tag);
      image.AddLayer(tar.Build(), gzip_even && i % 2 == 0);
    }
    return image;
  }

  static Client* client_;
  Context ctx_ = testing::DefaultNs();
};
Client* UnpackTest::client_ = nullptr;

TEST_F(UnpackTest, SampleArchivesBecomeCommittedChains) {
  for (const std::string& path : {testing::SharedSampleArchives().docker_archive,
                                  testing::SharedSampleArchives().oci_archive}) {
    SCOPED_TRACE(path);
    std::string name = ImportFile(path);
    auto image = GetImage(ctx_, *client_, name);
    ASSERT_OK(image);
    auto before = image->IsUnpacked(ctx_, "overlayfs");
    ASSERT_OK(before);

    auto unpacked = image->Unpack(ctx_, "overlayfs");
    ASSERT_OK(unpacked);

    auto diff_ids = image->RootFS(ctx_);
    ASSERT_TRUE(diff_ids);
    ASSERT_EQ(diff_ids->size(), static_cast<size_t>(testing::SampleFacts::kLayerCount));
    ExpectCommittedChain(*diff_ids);
    auto manifest = images::Manifest(ctx_, image->ContentStoreClient(), image->Target(),
                                     platforms::Only(client_->platform()));
    ASSERT_TRUE(manifest);
    for (size_t i = 0; i < manifest->layers.size(); ++i) {
      // Both forms hold the same layers: the first archive's run applied them.
      if (path == testing::SharedSampleArchives().docker_archive) {
        EXPECT_EQ(Label(manifest->layers[i].digest, kUncompressed), (*diff_ids)[i]);
      }
    }
    auto config = image->Config(ctx_);
    ASSERT_TRUE(config);
    EXPECT_EQ(Label(config->digest, kSnapshotRef), ChainID(*diff_ids));
    auto after = image->IsUnpacked(ctx_, "overlayfs");
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after);
    ExpectNoLeases();
  }
}

TEST_F(UnpackTest, SecondUnpackOnlyChecksAndRelabelsTheConfiguration) {
  std::string name = ImportBytes(SmallImage("again", 2, true).Docker({"unpack/again:1"}));
  auto image = GetImage(ctx_, *client_, name);
  ASSERT_OK(image);
  ASSERT_TRUE(image->Unpack(ctx_, "overlayfs"));

  // Drop the labels the first run wrote; a run that applies nothing must not
  // write the layer labels again, but must restore the configuration's.
  auto manifest = images::Manifest(ctx_, image->ContentStoreClient(), image->Target(),
                                   platforms::Only(client_->platform()));
  ASSERT_TRUE(manifest);
  auto config = image->Config(ctx_);
  ASSERT_TRUE(config);
  auto first_ids = image->RootFS(ctx_);
  ASSERT_TRUE(first_ids);

  // Without the configuration's label nothing references the chain, and the
  // daemon may collect it before the second run looks: a leased snapshot on
  // top of it holds it meanwhile.
  auto keep = WithLease(*client_, ctx_);
  ASSERT_OK(keep);
  Snapshotter sn(*client_, "overlayfs");
  auto held = sn.Prepare(keep->ctx, "hold-" + NanosecondRandomID(), ChainID(*first_ids));
  ASSERT_OK(held);
  ContentStore store(*client_);
  for (const auto& layer : manifest->layers) {
    ContentInfo info;
    info.digest = layer.digest;
    ASSERT_TRUE(store.Update(ctx_, info, {"labels." + kUncompressed}));
  }
  ContentInfo cfg;
  cfg.digest = config->digest;
  ASSERT_TRUE(store.Update(ctx_, cfg, {"labels." + kSnapshotRef}));
  ASSERT_EQ(Label(config->digest, kSnapshotRef), "<absent>");

  auto again = image->Unpack(ctx_, "overlayfs");
  ASSERT_OK(again);
  for (const auto& layer : manifest->layers) {
    EXPECT_EQ(Label(layer.digest, kUncompressed), "<absent>");
  }
  auto diff_ids = image->RootFS(ctx_);
  ASSERT_TRUE(diff_ids);
  EXPECT_EQ(Label(config->digest, kSnapshotRef), ChainID(*diff_ids));
  ASSERT_TRUE(keep->delete_lease(keep->ctx));
  ExpectNoLeases();
}

TEST_F(UnpackTest, ConcurrentUnpackersBothSucceed) {
  std::string name = ImportBytes(SmallImage("race", 3, true).Docker({"unpack/race:1"}));
  auto image = GetImage(ctx_, *client_, name);
  ASSERT_OK(image);
  Status results[2];
  std::thread a([&] { results[0] = image->Unpack(ctx_, "overlayfs"); });
  std::thread b([&] { results[1] = image->Unpack(ctx_, "overlayfs"); });
  a.join();
  b.join();
  for (const auto& r : results) EXPECT_OK(r);
  auto diff_ids = image->RootFS(ctx_);
  ASSERT_TRUE(diff_ids);
  ExpectCommittedChain(*diff_ids);
  ExpectNoLeases();
}

TEST_F(UnpackTest, ImageWithoutLayersLabelsAnEmptyChain) {
  ImageArchive empty;
  std::string name = ImportBytes(empty.Docker({"unpack/empty:1"}));
  auto image = GetImage(ctx_, *client_, name);
  ASSERT_OK(image);
  auto config = image->Config(ctx_);
  ASSERT_TRUE(config);
  // The daemon stores no label with an empty value: an update to "" removes
  // it.  A stale value that disappears shows the empty chain was written.
  ContentInfo stale;
  stale.digest = config->digest;
  stale.labels[kSnapshotRef] = "stale";
  ASSERT_TRUE(ContentStore(*client_).Update(ctx_, stale, {"labels." + kSnapshotRef}));
  ASSERT_EQ(Label(config->digest, kSnapshotRef), "stale");

  ASSERT_TRUE(image->Unpack(ctx_, "overlayfs"));
  EXPECT_EQ(Label(config->digest, kSnapshotRef), "<absent>");
  ExpectNoLeases();
}

TEST_F(UnpackTest, ManyLayersUnpack) {
  std::string name = ImportBytes(SmallImage("many", 70, true).Docker({"unpack/many:1"}));
  auto image = GetImage(ctx_, *client_, name);
  ASSERT_OK(image);
  auto unpacked = image->Unpack(ctx_, "overlayfs");
  ASSERT_OK(unpacked);
  auto diff_ids = image->RootFS(ctx_);
  ASSERT_TRUE(diff_ids);
  ASSERT_EQ(diff_ids->size(), 70u);
  ExpectCommittedChain(*diff_ids);
}

// The layer progress option hears of every layer in order, before it is
// applied, also on a second unpack that finds every layer already there.
TEST_F(UnpackTest, LayerProgressNamesEveryLayerInOrder) {
  std::string name = ImportBytes(SmallImage("progress", 3, true).Docker({"unpack/progress:1"}));
  auto image = GetImage(ctx_, *client_, name);
  ASSERT_OK(image);
  const std::vector<std::pair<size_t, size_t>> want = {{1, 3}, {2, 3}, {3, 3}};
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    std::vector<std::pair<size_t, size_t>> calls;
    auto unpacked = image->Unpack(
        ctx_, "overlayfs",
        {WithLayerProgress([&](size_t layer, size_t count) { calls.emplace_back(layer, count); })});
    ASSERT_OK(unpacked);
    EXPECT_EQ(calls, want);
  }
}

TEST_F(UnpackTest, MismatchedLayerCountsFailBeforeAnySnapshot) {
  // A configuration naming three diff IDs under a manifest of two layers.
  ImageArchive two = SmallImage("mismatch", 2, false);
  ContentStore store(*client_);
  auto diff_ids = two.DiffIDs();
  nlohmann::json config = {
      {"architecture", "amd64"},
      {"os", "linux"},
      {"rootfs", {{"type", "layers"}, {"diff_ids", {diff_ids[0], diff_ids[1], diff_ids[1]}}}}};
  std::string config_bytes = config.dump();
  nlohmann::json manifest = {{"schemaVersion", 2},
                             {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                             {"config",
                              {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                               {"digest", testing::Sha256Digest(config_bytes)},
                               {"size", config_bytes.size()}}},
                             {"layers", nlohmann::json::array()}};
  auto blobs = two.LayerBlobs();
  for (const auto& blob : blobs) {
    manifest["layers"].push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                  {"digest", testing::Sha256Digest(blob)},
                                  {"size", blob.size()}});
  }
  std::string manifest_bytes = manifest.dump();
  // The hand-made blobs carry no reference labels: a lease keeps the daemon's
  // collector off them for the length of the test.
  auto lease = WithLease(*client_, ctx_);
  ASSERT_OK(lease);
  const Context leased = lease->ctx;
  for (const std::string& bytes : {config_bytes, manifest_bytes}) {
    MemorySource source(bytes);
    Descriptor desc;
    desc.digest = testing::Sha256Digest(bytes);
    desc.size = static_cast<int64_t>(bytes.size());
    ASSERT_TRUE(WriteBlob(leased, store, "test-" + desc.digest, source, desc));
  }
  ImageRecord record;
  record.name = "unpack/mismatch:1";
  record.target.media_type = "application/vnd.oci.image.manifest.v1+json";
  record.target.digest = testing::Sha256Digest(manifest_bytes);
  record.target.size = static_cast<int64_t>(manifest_bytes.size());
  ASSERT_TRUE(ImageStore(*client_).Create(leased, record));

  auto image = GetImage(leased, *client_, record.name);
  ASSERT_OK(image);
  auto unpacked = image->Unpack(leased, "overlayfs");
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().text(), "mismatched image rootfs and manifest layers");
  auto first = Snapshotter(*client_, "overlayfs").Stat(ctx_, diff_ids[0]);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrNotFound)) << "no layer may be applied before the check";
  ASSERT_TRUE(lease->delete_lease(leased));
  ExpectNoLeases();
}

// An overlay mount stacks at most 500 lower directories: an image of more
// layers is refused before any is applied, rather than unpacked at length
// and then never mounted.  The layer blobs need not exist for that.
TEST_F(UnpackTest, MoreLayersThanOverlayStacksFailBeforeAnySnapshot) {
  auto lease = WithLease(*client_, ctx_);
  ASSERT_OK(lease);
  const Context leased = lease->ctx;
  ContentStore store(*client_);
  for (int count : {500, 501, 1000}) {
    SCOPED_TRACE(std::to_string(count) + " layers");
    nlohmann::json diff_ids = nlohmann::json::array();
    nlohmann::json layers = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      const std::string digest = testing::Sha256Digest("stack " + std::to_string(i));
      diff_ids.push_back(digest);
      layers.push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                        {"digest", digest},
                        {"size", 1}});
    }
    const std::string config =
        nlohmann::json{{"architecture", "amd64"},
                       {"os", "linux"},
                       {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}}
            .dump();
    const std::string manifest = nlohmann::json{
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"config",
         {{"mediaType", "application/vnd.oci.image.config.v1+json"},
          {"digest", testing::Sha256Digest(config)},
          {"size", config.size()}}},
        {"layers", layers}}.dump();
    for (const std::string& bytes : {config, manifest}) {
      MemorySource source(bytes);
      Descriptor desc{.digest = testing::Sha256Digest(bytes),
                      .size = static_cast<int64_t>(bytes.size())};
      ASSERT_TRUE(WriteBlob(leased, store, "test-" + desc.digest, source, desc));
    }
    ImageRecord record;
    record.name = "unpack/stack-" + std::to_string(count) + ":1";
    record.target = {.media_type = "application/vnd.oci.image.manifest.v1+json",
                     .digest = testing::Sha256Digest(manifest),
                     .size = static_cast<int64_t>(manifest.size())};
    ASSERT_TRUE(ImageStore(*client_).Create(leased, record));

    auto image = GetImage(leased, *client_, record.name);
    ASSERT_OK(image);
    auto unpacked = image->Unpack(leased, "overlayfs");
    ASSERT_FALSE(unpacked);
    const std::string refused =
        "image has " + std::to_string(count) + " layers; overlayfs stacks at most 500";
    if (count <= 500) {
      // Allowed: the unpack goes on to the first layer, whose blob is missing.
      EXPECT_NE(unpacked.error().text(), refused);
      EXPECT_TRUE(unpacked.error().Is(ErrNotFound)) << unpacked.error().text();
    } else {
      EXPECT_EQ(unpacked.error().text(), refused);
    }
  }
  ASSERT_TRUE(lease->delete_lease(leased));
  ExpectNoLeases();
}

// A layer whose media type says a plain tar stream while its blob is gzip is
// read by the diff service as tar, and fails with a complaint about the
// stream; the failure names the layer and the cause instead.  A blob under a
// plain type that is no gzip keeps the diff service's own failure.
TEST_F(UnpackTest, GzipLayerUnderAPlainTypeIsNamed) {
  struct Case {
    std::string name;
    std::string media_type;  // of the second layer
    bool gzip;               // its blob
    // The failure's text, {L} standing for the blob's digest, or its start
    // when it has no {L}; empty when the unpack succeeds.
    std::string failure;
  } cases[] = {
      {"oci", "application/vnd.oci.image.layer.v1.tar", true,
       "layer 2 is gzip-compressed but its media type says uncompressed (blob {L}, "
       "application/vnd.oci.image.layer.v1.tar)"},
      // The daemon finds out for itself that a Docker-typed blob is gzip: no
      // failure, so nothing to explain.
      {"docker", "application/vnd.docker.image.rootfs.diff.tar", true, ""},
      {"not-gzip", "application/vnd.oci.image.layer.v1.tar", false, "failed to extract layer "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageArchive image = SmallImage("plain-type-" + c.name, 2, false);
    const std::string first = image.LayerBlobs()[0];
    // Not a tar stream either way: gzip bytes, or the same bytes with a
    // damaged first byte.
    std::string second = testing::Gzip(image.LayerBlobs()[1]);
    if (!c.gzip) second[0] = 'X';
    const std::string config = image.ConfigBytes();
    auto desc = [](const std::string& media_type, const std::string& blob) {
      return nlohmann::ordered_json{{"mediaType", media_type},
                                    {"digest", testing::Sha256Digest(blob)},
                                    {"size", blob.size()}};
    };
    const std::string manifest = nlohmann::ordered_json{
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"config", desc("application/vnd.oci.image.config.v1+json", config)},
        {"layers",
         {desc("application/vnd.oci.image.layer.v1.tar", first),
          desc(c.media_type,
               second)}}}.dump();
    nlohmann::ordered_json entry = desc("application/vnd.oci.image.manifest.v1+json", manifest);
    entry["annotations"] = {{"org.opencontainers.image.ref.name", "unpack/plain-" + c.name}};
    const nlohmann::ordered_json index = {{"schemaVersion", 2}, {"manifests", {entry}}};
    TarBuilder tar;
    tar.File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})").File("index.json", index.dump());
    for (const std::string* blob :
         std::vector<const std::string*>{&config, &first, &second, &manifest}) {
      tar.File("blobs/sha256/" + testing::Sha256Digest(*blob).substr(7), *blob);
    }
    const std::string name = ImportBytes(tar.Build());
    ASSERT_EQ(name, "unpack/plain-" + c.name);

    auto got = GetImage(ctx_, *client_, name);
    ASSERT_OK(got);
    auto unpacked = got->Unpack(ctx_, "overlayfs");
    std::vector<std::string> diff_ids = image.DiffIDs();
    Snapshotter sn(*client_, "overlayfs");
    if (c.failure.empty()) {
      EXPECT_OK(unpacked);
      EXPECT_TRUE(sn.Stat(ctx_, ChainID(diff_ids)));
      continue;
    }
    ASSERT_FALSE(unpacked);
    std::string want = c.failure;
    if (size_t at = want.find("{L}"); at != std::string::npos) {
      want.replace(at, 3, testing::Sha256Digest(second));
      EXPECT_EQ(unpacked.error().text(), want);
    } else {
      EXPECT_TRUE(unpacked.error().text().starts_with(want)) << unpacked.error().text();
    }
    // The first layer is there; the second never was.
    EXPECT_TRUE(sn.Stat(ctx_, ChainID({diff_ids[0]})));
    EXPECT_FALSE(sn.Stat(ctx_, ChainID(diff_ids)));
  }
  ExpectNoLeases();
}

TEST_F(UnpackTest, UnknownImageIsNotFound) {
  // No test imports this name. The error must come from GetImage itself, before there is an image
  // to unpack.
  auto image = GetImage(ctx_, *client_, "unpack/never-imported:1");
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().Is(ErrNotFound)) << image.error().text();
}

}  // namespace
}  // namespace ferrobake
