/*
 * Runs ImportIndex against a live daemon and checks either the exact error text or the blobs,
 * manifests and index found in the content store afterwards. The fixture opens a client and a
 * lease for the test, and its helpers read stored documents back by digest. Most archive shapes
 * are rows of one table run by a parameterized test, which imports a row's bytes and then compares
 * the error or calls the row's check. Standalone tests cover what a row cannot express: piped
 * input, leases and collection, misnamed blobs, unfinished ingests and progress reports. Stored
 * blobs can outlast a test, so test data carries a tag to keep its digests apart.
 */
#include "import/archive_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "daemon/media_types.h"
#include "daemon/namespaces.h"
#include "import/blob_io.h"
#include "import/resolve_layers.h"
#include "leases.grpc.pb.h"
#include "testing/daemon_test_util.h"
#include "testing/mem_fd.h"
#include "testing/raw_tar.h"
#include "testing/sample_archives.h"
#include "testing/status_matchers.h"
#include "unpack/documents.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ConnectPrivate;
using ::ferrobake::testing::DefaultNs;
using ::ferrobake::testing::Gzip;
using ::ferrobake::testing::ImageArchive;
using ::ferrobake::testing::MemFd;
using ::ferrobake::testing::RawPaxHeader;
using ::ferrobake::testing::RawTarEnd;
using ::ferrobake::testing::RawTarEntry;
using ::ferrobake::testing::Sha256Digest;
using ::ferrobake::testing::SharedSampleArchives;
using ::ferrobake::testing::TarBuilder;

// Drops the seven characters of "sha256:", which leaves the hexadecimal part used in
// "blobs/sha256/<hex>" paths. A text shorter than seven characters makes substr throw.
std::string Hex(const std::string& digest) { return digest.substr(7); }

// A layer whose bytes differ from every other test's, so that labels one
// case leaves in the shared daemon never reach another.
std::string UniqueLayer(const std::string& tag) {
  // The same tag must give the same bytes on every call: several checks build the layer a second
  // time and compare its digest with the one stored from the archive.
  return TarBuilder().File("etc/" + tag, "content of " + tag + "\n").Build();
}

// The tag goes into Env only to change the digest; architecture and os are what the generated
// index entry must later show as its platform. The tag is pasted into the JSON unescaped, so it
// must hold no quote or backslash.
std::string Config(const std::string& tag) {
  return R"({"architecture":"amd64","os":"linux","config":{"Env":[")" + tag + R"("]}})";
}

// The helpers and members are public because the table's before and check functions are plain
// lambdas that take the fixture by reference and use ReadIndex, Put, store_ and ctx_ directly.
class ArchiveReaderTest : public ::testing::Test {
 public:
  // The built-in gzip reader checks a gzip header when the stream is opened,
  // so a damaged one fails detection; the external decompressor would only
  // fail later.  The choice is made once per process, at the first gzip
  // stream, so it is fixed before any test runs.
  static void SetUpTestSuite() { ::setenv("CONTAINERD_DISABLE_PIGZ", "1", 1); }

  void SetUp() override {
    client_ = ConnectPrivate();
    store_ = std::make_unique<ContentStore>(*client_);
    // Everything written here is held by a lease of its own, so the daemon's
    // collector never takes a blob between two steps of a test.
    namespace leases = containerd::services::leases::v1;
    auto stub = leases::Leases::NewStub(client_->channel());
    leases::CreateRequest req;
    // The id depends on the process alone, so all tests of one run share a lease. The first SetUp
    // creates it and later ones get ALREADY_EXISTS, which the assertion below accepts.
    req.set_id("archive-reader-test-" + std::to_string(::getpid()));
    leases::CreateResponse resp;
    CallContext call(DefaultNs());
    grpc::Status s = stub->Create(call.get(), req, &resp);
    ASSERT_TRUE(s.ok() || s.error_code() == grpc::StatusCode::ALREADY_EXISTS) << s.error_message();
    // The lease travels with ctx_, also as the "containerd-lease" request header, by which the
    // daemon attaches what a request writes to that lease. Requests made with a context lacking it
    // would leave their blobs open to collection.
    ctx_ = DefaultNs().WithLeaseValue(req.id()).WithOutgoing("containerd-lease", req.id());
  }

  // The descriptor is only borrowed by ImportIndex, so fd has to live until the call returns,
  // which its scope here ensures.
  Result<Descriptor> ImportBytes(std::string_view archive,
                                 const std::vector<ImportIndexOpt>& opts = {}) {
    MemFd fd(archive);
    return ImportIndex(ctx_, *store_, fd.get(), opts);
  }

  // Sets only the digest, since that is all the tests know of a generated blob. A failed read is
  // recorded with EXPECT, because ASSERT cannot be used in a function that returns a value, and
  // the caller goes on with an empty string.
  std::string Blob(const std::string& digest) {
    Descriptor d;
    d.digest = digest;
    auto bytes = ReadBlob(ctx_, *store_, d);
    EXPECT_OK(bytes) << digest;
    return bytes.value_or("");
  }
  // A document that cannot be read or parsed gives an empty Index after the failure is recorded.
  // Callers therefore check manifests.size() before they take an element.
  Index ReadIndex(const Descriptor& desc) {
    auto index = ParseIndex(Blob(desc.digest));
    EXPECT_OK(index);
    return index.value_or(Index{});
  }
  Manifest ReadManifest(const std::string& digest) {
    auto manifest = ParseManifest(Blob(digest));
    EXPECT_OK(manifest);
    return manifest.value_or(Manifest{});
  }
  // Asks for the committed blob, so an ingest that was started but not finished counts as not
  // stored. Any error of Info gives false as well, so a false result alone does not prove absence.
  bool Stored(std::string_view bytes) {
    return store_->Info(ctx_, Sha256Digest(bytes)).has_value();
  }

  // Stores bytes as a blob with labels.
  void Put(std::string_view bytes, std::map<std::string, std::string> labels) {
    // Leaves the bytes in the store with the given labels whether or not an earlier test wrote
    // them. The write sets labels on a new blob, and the Update afterwards sets them on one that
    // was already there.
    MemorySource source{std::string(bytes)};
    Descriptor d;
    d.digest = Sha256Digest(bytes);
    d.size = static_cast<int64_t>(bytes.size());
    ASSERT_TRUE(
        WriteBlob(ctx_, *store_, "put-" + d.digest, source, d, {content::WithLabels(labels)}));
    ContentInfo info;
    info.digest = d.digest;
    info.labels = labels;
    std::vector<std::string> paths;
    // Each path names one label key, such as "labels." followed by the key, so the update is
    // limited to the labels passed in.
    for (const auto& [k, v] : labels) paths.push_back("labels." + k);
    // An earlier test may have stored the bytes without the labels.
    ASSERT_TRUE(store_->Update(ctx_, info, paths));
  }

  // Declared before store_, which is built from *client_: members are destroyed in reverse order,
  // so the store goes first and the client outlives it.
  std::unique_ptr<Client> client_;
  std::unique_ptr<ContentStore> store_;
  // A placeholder until SetUp replaces it with the context that carries the namespace and the
  // lease.
  Context ctx_ = Context::Background();
};

std::string Gzipped(std::string_view tar) { return Gzip(tar); }

// The generated documents of a one-layer image are exactly these bytes: keys
// in field order, no blanks, the platform read from the configuration.
TEST_F(ArchiveReaderTest, GeneratedManifestAndIndexHaveTheExactLayout) {
  // The expected values below are taken from image.ConfigBytes() and not from Config(): parsing
  // and writing the JSON again need not keep the text, and the digest is that of the bytes in the
  // archive.
  ImageArchive image(nlohmann::json::parse(Config("layout")));
  image.AddLayer(UniqueLayer("layout"));
  auto index_desc = ImportBytes(image.Docker({"busybox:latest"}));
  ASSERT_OK(index_desc);

  const std::string config = image.ConfigBytes();
  const std::string layer = image.LayerBlobs()[0];
  // Written out by hand because the manifest's digest depends on every byte: another key order or
  // one blank would change it, and with it the index. The two digests have a fixed length of 71
  // characters, so only the digits of the two sizes make the length vary. That leaves 423 - 4 - 7
  // = 412 bytes for any configuration and layer.
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
      R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","digest":")" +
      Sha256Digest(config) + R"(","size":)" + std::to_string(config.size()) +
      R"(},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar","digest":")" +
      Sha256Digest(layer) + R"(","size":)" + std::to_string(layer.size()) + "}]}";
  // Built after the manifest because it holds the manifest's digest and size. The tag
  // "busybox:latest" appears in its full form, "docker.io/library/busybox:latest", while the OCI
  // reference name is the bare tag.
  const std::string index =
      R"({"schemaVersion":2,"manifests":[{"mediaType":)"
      R"("application/vnd.docker.distribution.manifest.v2+json","digest":")" +
      Sha256Digest(manifest) + R"(","size":)" + std::to_string(manifest.size()) +
      R"(,"annotations":{"io.containerd.image.name":"docker.io/library/busybox:latest",)"
      R"("org.opencontainers.image.ref.name":"latest"},)"
      R"("platform":{"architecture":"amd64","os":"linux"}}]})";
  // A configuration of 1497 bytes and a layer of 1459200 give 423 bytes.
  EXPECT_EQ(
      manifest.size() - std::to_string(config.size()).size() - std::to_string(layer.size()).size(),
      423u - 4 - 7);

  EXPECT_EQ(index_desc->media_type, kMediaTypeOCIIndex);
  EXPECT_EQ(index_desc->digest, Sha256Digest(index));
  EXPECT_EQ(index_desc->size, static_cast<int64_t>(index.size()));
  EXPECT_EQ(Blob(index_desc->digest), index);
  EXPECT_EQ(Blob(Sha256Digest(manifest)), manifest);

  // The same archive again gives the same bytes, so the same digests.
  auto again = ImportBytes(image.Docker({"busybox:latest"}));
  ASSERT_OK(again);
  // The second reading meets blobs the daemon already holds, so this also shows that an existing
  // layer, manifest or index is no failure and changes nothing in the returned descriptor.
  EXPECT_EQ(*again, *index_desc);
}

TEST_F(ArchiveReaderTest, SampleArchivesOfBothForms) {
  const auto& samples = SharedSampleArchives();
  struct Case {
    std::string path;
    std::string entry_media_type;
  } cases[] = {
      {samples.docker_archive, kMediaTypeDockerManifest},
      {samples.oci_archive, kMediaTypeOCIManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto desc = ImportIndex(ctx_, *store_, fd);
    ::close(fd);
    // The descriptor is closed before this assertion, since a failing ASSERT returns at once and
    // would otherwise leave it open.
    ASSERT_OK(desc);
    EXPECT_EQ(desc->media_type, kMediaTypeOCIIndex);
    Index index = ReadIndex(*desc);
    ASSERT_EQ(index.manifests.size(), 1u);
    const Descriptor& entry = index.manifests[0];
    EXPECT_EQ(entry.media_type, c.entry_media_type);
    Manifest manifest = ReadManifest(entry.digest);
    ASSERT_EQ(manifest.layers.size(), static_cast<size_t>(testing::SampleFacts::kLayerCount));
    // The sample's first layer is plain, its second gzip.
    EXPECT_TRUE(manifest.layers[0].media_type.ends_with(".tar") ||
                manifest.layers[0].media_type == kMediaTypeOCILayer)
        << manifest.layers[0].media_type;
    // The suffix "gzip" fits both spellings of the media type, Docker's "tar.gzip" and OCI's
    // "tar+gzip", so one check serves both archives.
    EXPECT_TRUE(manifest.layers[1].media_type.ends_with("gzip")) << manifest.layers[1].media_type;
    for (const Descriptor& layer : manifest.layers) {
      auto info = store_->Info(ctx_, layer.digest);
      ASSERT_OK(info);
      // For the Docker form the size comes from the reader, for the OCI form from the archive's
      // own manifest; both must agree with what the daemon holds.
      EXPECT_EQ(info->size, layer.size);
    }
    // Only the Docker form has its manifest and index generated by the reader. The OCI archive's
    // index.json is passed on as it is, so names and platform in it are the archive's own affair.
    if (c.entry_media_type == kMediaTypeDockerManifest) {
      EXPECT_EQ(entry.annotations.at(kAnnotationImageName), testing::SampleFacts::kDockerImageName);
      EXPECT_EQ(entry.annotations.at(kAnnotationOCIRefName), "latest");
      ASSERT_TRUE(entry.platform.has_value());
      EXPECT_EQ(entry.platform->os, "linux");
      EXPECT_EQ(entry.platform->architecture, "amd64");
      EXPECT_EQ(manifest.config.media_type, kMediaTypeDockerConfig);
    }
  }
}

// One small archive per case: either the exact failure, or a check of the
// index the reader produced.
struct EdgeCase {
  std::string name;
  // A function and not a string, so the bytes exist only while the case runs.
  std::function<std::string()> archive;
  // Empty means the import must succeed. A text ending in ": " is compared as a prefix, for
  // failures whose tail is worded by a parser or decompressor.
  std::string error;  // the exact text when the import must fail
  // Must be set when error is empty, because the test then calls it without looking: an empty
  // std::function throws. It is not called when a failure is expected.
  std::function<void(ArchiveReaderTest&, const Descriptor&)> check;
  // Runs before the import, to put blobs into the store that the reader should meet there. May be
  // left empty.
  std::function<void(ArchiveReaderTest&)> before;
  std::vector<ImportIndexOpt> opts;
};

// A case shows as its name in test listings and failures.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// Adds manifest.json after the files it lists. The reader looks names up only once the whole
// archive has passed, so cases may place files and links in any order.
std::string DockerArchive(const std::string& manifest_json,
                          std::function<void(TarBuilder&)> files) {
  TarBuilder tar;
  files(tar);
  tar.File("manifest.json", manifest_json);
  return tar.Build();
}

// A Docker-form image of one layer stored at layer_path.
std::string OneLayerImage(const std::string& tag, const std::string& layer_bytes,
                          const std::string& repo_tags = R"(["app:1"])") {
  // Here repo_tags is the raw JSON of the list, so a case can pass "[]" or a name that is no valid
  // reference. The tag argument only makes the configuration unique; it is not the image's name.
  return DockerArchive(
      R"([{"Config":"config.json","RepoTags":)" + repo_tags + R"(,"Layers":["l/layer.tar"]}])",
      [&](TarBuilder& t) {
        t.File("config.json", Config(tag));
        t.File("l/layer.tar", layer_bytes);
      });
}

// A minimal index for the OCI cases. ImportIndex checks that index.json is present and not too
// large but does not parse it, so the returned descriptor must have exactly the digest and size of
// this text.
const std::string kIndexJson = R"({"schemaVersion":2,"manifests":[]})";

// A whole archive without its two end blocks, so that more entries can follow.
std::string WithoutEnd(const std::string& tar) {
  // The end of a tar archive is marked by two zero blocks of 512 bytes, 1024 in all, and entries
  // placed after them would not be read. The archive must be at least that long, because the
  // subtraction below would wrap around on a shorter one.
  EXPECT_GE(tar.size(), 1024u);
  EXPECT_EQ(tar.substr(tar.size() - 1024), RawTarEnd());
  return tar.substr(0, tar.size() - 1024);
}

// A good one-layer image, then more entries made by hand.
std::string ImageThen(const std::string& tag, const std::string& more) {
  // The complete image comes first on purpose. When such a case expects a failure, it shows that a
  // bad entry ends the import even though everything the image needs was already read; when it
  // expects success, that the extra entry was reached.
  return WithoutEnd(OneLayerImage(tag, UniqueLayer(tag))) + more + RawTarEnd();
}

// The cases, built once: each archive is made again when its case runs.
std::vector<EdgeCase> EdgeCases() {
  // These are built here so that an archive and its check use identical bytes. The lambdas capture
  // them by value, since they run long after this function has returned.
  const std::string plain = UniqueLayer("plain-twin");
  const std::string own = UniqueLayer("own-digest");
  const std::string gz = Gzipped(UniqueLayer("gzip-layer"));
  const std::string twin = Gzipped(plain);
  const std::string to_compress = UniqueLayer("to-compress");

  // Follows the descriptor to the index, then to the one manifest, and gives its layers. The early
  // return keeps a wrong index from being indexed out of range; the caller's size check then fails
  // as well.
  auto layers_of = [](ArchiveReaderTest& t, const Descriptor& d) {
    Index index = t.ReadIndex(d);
    EXPECT_EQ(index.manifests.size(), 1u);
    if (index.manifests.empty()) return std::vector<Descriptor>{};
    return t.ReadManifest(index.manifests[0].digest).layers;
  };
  // Makes a check for an image of exactly one layer. Bytes means the blob the manifest should
  // describe, which is not always what the archive held: with a compressed twin in the store it is
  // the twin.
  auto expect_layer = [layers_of](std::string media_type, std::string bytes) {
    return [=](ArchiveReaderTest& t, const Descriptor& d) {
      auto layers = layers_of(t, d);
      ASSERT_EQ(layers.size(), 1u);
      EXPECT_EQ(layers[0].media_type, media_type);
      EXPECT_EQ(layers[0].digest, Sha256Digest(bytes));
      EXPECT_EQ(layers[0].size, static_cast<int64_t>(bytes.size()));
    };
  };

  // Designated initializers must follow the order of the fields: name, archive, error, check,
  // before, opts. A row without an error expects success.
  return {
      {.name = "both layout files: read as OCI, manifest.json not stored",
       .archive =
           [] {
             // The layout version decides first, so the Docker list is decoded but never used. Its
             // configuration does not exist in the archive, which would fail the import if that
             // branch ran.
             return TarBuilder()
                 .File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})")
                 .File("manifest.json", R"([{"Config":"both-files-unique"}])")
                 .File("index.json", kIndexJson)
                 .Build();
           },
       .check =
           [](ArchiveReaderTest& t, const Descriptor& d) {
             EXPECT_EQ(d.media_type, kMediaTypeOCIIndex);
             EXPECT_EQ(d.digest, Sha256Digest(kIndexJson));
             EXPECT_EQ(d.size, static_cast<int64_t>(kIndexJson.size()));
             EXPECT_FALSE(t.Stored(R"([{"Config":"both-files-unique"}])"));
           }},
      {.name = "./ prefixes name the layout files and blobs",
       .archive =
           [] {
             // The "./" is removed when names are cleaned, so the blob lands under
             // "blobs/sha256/<hex>" and also passes the comparison of path and content. The odd
             // spelling of the version key covers matching without regard to case.
             std::string blob = "blob behind a dot prefix";
             return TarBuilder()
                 .Dir("./")
                 .File("./oci-layout", R"({"ImageLayoutVERSION":"1.0.0"})")
                 .File("./blobs/sha256/" + Hex(Sha256Digest(blob)), blob)
                 .File("./index.json", kIndexJson)
                 .Build();
           },
       .check =
           [](ArchiveReaderTest& t, const Descriptor& d) {
             EXPECT_EQ(d.digest, Sha256Digest(kIndexJson));
             EXPECT_TRUE(t.Stored("blob behind a dot prefix"));
           }},
      {.name = "a leading slash is not the layout file",
       .archive =
           [] {
             // Cleaning keeps a leading slash, so "/oci-layout" does not equal "oci-layout" and is
             // stored as an ordinary blob. With neither a layout version nor a Docker list, no
             // format is recognized.
             return TarBuilder()
                 .File("/oci-layout", R"({"imageLayoutVersion":"1.0.0"})")
                 .File("index.json", kIndexJson)
                 .Build();
           },
       .error = "unrecognized image format"},
      {.name = "layout version 1.0.1",
       .archive =
           [] {
             return TarBuilder()
                 .File("oci-layout", R"({"imageLayoutVersion":"1.0.1"})")
                 .File("index.json", kIndexJson)
                 .Build();
           },
       .error = "unsupported OCI version 1.0.1"},
      {.name = "layout without index.json",
       .archive =
           [] {
             return TarBuilder().File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})").Build();
           },
       .error = "missing index.json in OCI layout 1.0.0"},
      {.name = "neither file",
       .archive = [] { return TarBuilder().File("index.json", kIndexJson).Build(); },
       .error = "unrecognized image format"},
      {.name = "an empty stream",
       .archive = [] { return std::string(); },
       .error = "unrecognized image format"},
      {.name = "manifest.json holding null",
       .archive = [] { return TarBuilder().File("manifest.json", "null").Build(); },
       .error = "unrecognized image format"},
      {.name = "manifest.json holding []",
       .archive = [] { return TarBuilder().File("manifest.json", "[]").Build(); },
       .check =
           [](ArchiveReaderTest& t, const Descriptor& d) {
             // An empty list is still a list, unlike the JSON null of the case above, so an index
             // is generated. Its list without entries is written as null, not as [].
             EXPECT_EQ(t.Blob(d.digest), R"({"schemaVersion":2,"manifests":null})");
           }},
      {.name = "manifest.json that is no JSON",
       .archive = [] { return TarBuilder().File("manifest.json", "[{").Build(); },
       .error = "untar manifest \"manifest.json\": invalid JSON: "},
      {.name = "oci-layout of the wrong type",
       .archive =
           [] { return TarBuilder().File("./oci-layout", R"({"imageLayoutVersion":1})").Build(); },
       .error =
           "untar oci layout \"./oci-layout\": imageLayoutVersion: expected string, got number"},
      {.name = "empty RepoTags: one entry without annotations",
       .archive = [] { return OneLayerImage("no-tags", UniqueLayer("no-tags"), "[]"); },
       .check =
           [](ArchiveReaderTest& t, const Descriptor& d) {
             // Without tags the loop over names has nothing to do, so the manifest is added once
             // by itself: it keeps its platform but gets no image name.
             Index index = t.ReadIndex(d);
             ASSERT_EQ(index.manifests.size(), 1u);
             EXPECT_TRUE(index.manifests[0].annotations.empty());
             ASSERT_TRUE(index.manifests[0].platform.has_value());
           }},
      {.name = "two RepoTags: two entries of one manifest, keys in any case",
       .archive =
           [] {
             // One manifest is written per image and its descriptor is copied for each tag, hence
             // equal digests with different annotations. The first name gains the default registry
             // and "library/", while the second already names its registry and stays as it is.
             return DockerArchive(
                 R"([{"config":"c.json","REPOTAGS":["busybox:latest","example.com/a/b:v1"],)"
                 R"("layers":["x.tar"]}])",
                 [](TarBuilder& t) {
                   t.File("c.json", Config("two-tags"));
                   t.File("x.tar", UniqueLayer("two-tags"));
                 });
           },
       .check =
           [](ArchiveReaderTest& t, const Descriptor& d) {
             Index index = t.ReadIndex(d);
             ASSERT_EQ(index.manifests.size(), 2u);
             EXPECT_EQ(index.manifests[0].digest, index.manifests[1].digest);
             EXPECT_EQ(index.manifests[0].annotations,
                       (std::map<std::string, std::string>{
                           {kAnnotationImageName, "docker.io/library/busybox:latest"},
                           {kAnnotationOCIRefName, "latest"}}));
             EXPECT_EQ(
                 index.manifests[1].annotations,
                 (std::map<std::string, std::string>{{kAnnotationImageName, "example.com/a/b:v1"},
                                                     {kAnnotationOCIRefName, "v1"}}));
           }},
      {.name = "a RepoTags text that is no reference",
       .archive = [] { return OneLayerImage("bad-tag", UniqueLayer("bad-tag"), R"(["Busybox"])"); },
       .error = "normalize image ref \"Busybox\": invalid reference format: repository name "
                "must be lowercase"},
      {.name = "configuration not in the archive",
       .archive =
           [] {
             return DockerArchive(R"([{"Config":"nope.json","Layers":[]}])", [](TarBuilder&) {});
           },
       .error = "image config \"nope.json\" not found"},
      {.name = "layer not in the archive",
       .archive =
           [] {
             return DockerArchive(R"([{"Config":"c.json","Layers":["nope.tar"]}])",
                                  [](TarBuilder& t) { t.File("c.json", Config("no-layer")); });
           },
       .error = "failed to resolve layers: layer \"nope.tar\" not found"},
      {.name = "gzip layer",
       .archive = [gz] { return OneLayerImage("gzip-layer", gz); },
       .check = expect_layer(kMediaTypeDockerLayerGzip, gz)},
      {.name = "zero-byte layer is plain",
       .archive = [] { return OneLayerImage("zero", ""); },
       .check = expect_layer(kMediaTypeDockerLayer, "")},
      {.name = "layer path that is a symbolic link, its config found through ./",
       .archive =
           [] {
             return DockerArchive(R"([{"Config":"c.json","Layers":["l/layer.tar"]}])",
                                  [](TarBuilder& t) {
                                    // Stored under the cleaned path "c.json", which is the
                                    // spelling manifest.json uses to look it up.
                                    t.File("./c.json", Config("link"));
                                    t.File("real/layer.tar", UniqueLayer("link"));
                                    // The target is joined to the link's directory and cleaned:
                                    // "l" and "../real/layer.tar" give "l/../real/layer.tar", so
                                    // "real/layer.tar". The link then gets the descriptor of that
                                    // file under its own name.
                                    t.Symlink("l/layer.tar", "../real/layer.tar");
                                  });
           },
       .check = expect_layer(kMediaTypeDockerLayer, UniqueLayer("link"))},
      {.name = "link chain, the links listed before what they lead to",
       .archive =
           [] {
             return DockerArchive(R"([{"Config":"c.json","Layers":["a/layer.tar"]}])",
                                  [](TarBuilder& t) {
                                    // An absolute target is joined to the link's directory.
                                    t.Symlink("a/layer.tar", "../b/layer.tar");
                                    // Joined to the directory "b" this is "b//z/layer.tar", which
                                    // cleans to "b/z/layer.tar". The chain thus runs from
                                    // a/layer.tar over b/layer.tar to a file that comes last in
                                    // the archive; it works because links are resolved after the
                                    // whole archive was read.
                                    t.Symlink("b/layer.tar", "/z/layer.tar");
                                    t.File("c.json", Config("chain"));
                                    t.File("b/z/layer.tar", UniqueLayer("chain"));
                                  });
           },
       .check = expect_layer(kMediaTypeDockerLayer, UniqueLayer("chain"))},
      {.name = "link to a missing file",
       .archive =
           [] {
             return DockerArchive(R"([{"Config":"c.json","Layers":["l/layer.tar"]}])",
                                  [](TarBuilder& t) {
                                    t.File("c.json", Config("missing-link"));
                                    // The expected message quotes the link's name as written but
                                    // the target in its cleaned form, "missing/layer.tar".
                                    t.Symlink("l/layer.tar", "../missing/layer.tar");
                                  });
           },
       .error = "no target for symlink layer from \"l/layer.tar\" to \"missing/layer.tar\""},
      {.name = "link cycle",
       .archive =
           [] {
             return DockerArchive(R"([{"Config":"c.json","Layers":[]}])", [](TarBuilder& t) {
               t.File("c.json", Config("cycle"));
               // Following "a" alternates between "b" and "a" without meeting a file until the
               // bound of 255 hops ends it. The links are kept in a sorted map, so "a" is tried
               // first and is the one named. They are resolved even though Layers is empty.
               t.Symlink("a", "b");
               t.Symlink("b", "a");
             });
           },
       .error = "no target for symlink layer from \"a\" to \"b\""},
      {.name = "compressed twin reused through its uncompressed label",
       .archive = [plain] { return OneLayerImage("plain-twin", plain); },
       .error = "",
       .check = expect_layer(kMediaTypeDockerLayerGzip, twin),
       .before =
           [plain, twin](ArchiveReaderTest& t) {
             // The label says which uncompressed content this gzip blob holds. Finding it by the
             // plain layer's digest, the reader describes the layer by the gzip copy, although the
             // archive carries the plain bytes.
             t.Put(twin, {{kLabelUncompressed, Sha256Digest(plain)}});
           }},
      {.name = "a plain blob labelled with its own digest is no twin",
       .archive = [own] { return OneLayerImage("own-digest", own); },
       .error = "",
       .check = expect_layer(kMediaTypeDockerLayer, own),
       .before =
           [own](ArchiveReaderTest& t) {
             // The label points the blob at itself, so a search by label finds the plain layer.
             // Taking that for a compressed copy would give plain bytes a gzip media type.
             t.Put(own, {{kLabelUncompressed, Sha256Digest(own)}});
           }},
      {.name = "compression asked for: a plain layer is stored again as gzip",
       .archive = [to_compress] { return OneLayerImage("to-compress", to_compress); },
       .error = "",
       .check =
           [layers_of, to_compress](ArchiveReaderTest& t, const Descriptor& d) {
             auto layers = layers_of(t, d);
             ASSERT_EQ(layers.size(), 1u);
             EXPECT_EQ(layers[0].media_type, kMediaTypeDockerLayerGzip);
             auto info = t.store_->Info(t.ctx_, layers[0].digest);
             ASSERT_OK(info);
             // The label ties the new copy to the digest of the plain layer, as in the twin case
             // above. The at() call throws if the label is missing.
             EXPECT_EQ(info->labels.at(kLabelUncompressed), Sha256Digest(to_compress));
             EXPECT_EQ(info->size, layers[0].size);
             // The compressed copy is gzip of the very same bytes.
             std::string blob = t.Blob(layers[0].digest);
             // The first two bytes mark a gzip stream and the third, 8, is its deflate method.
             EXPECT_EQ(blob.substr(0, 3), "\x1f\x8b\x08");
           },
       .before = {},
       .opts = {WithImportCompression()}},
      {.name = "truncated inside an entry",
       .archive =
           [] {
             std::string tar = TarBuilder()
                                   .File("big", std::string(10000, 'x'))
                                   .File("manifest.json", "[]")
                                   .Build();
             // Keeps the 512-byte header and 4096 of the 10000 bytes it declares, so the end comes
             // while the entry is being copied. That is why the message carries both the entry's
             // name and "failed to copy".
             return tar.substr(0, 512 + 4096);
           },
       .error = "failed to ingest \"big\": failed to copy: unexpected EOF"},
      {.name = "gzip magic with a damaged header",
       .archive = [] { return OneLayerImage("damaged", std::string("\x1f\x8b\x08\xff\xff", 5)); },
       .error = "failed to resolve layers: failed to detect compression for \"l/layer.tar\": "},
      {.name = "truncated inside the second header",
       .archive =
           [] {
             std::string tar = TarBuilder().File("a", "a").File("manifest.json", "[]").Build();
             // The first entry takes 1024 bytes, a header block and one padded data block, so the
             // cut leaves 100 bytes of the second header. The failure comes from moving to the
             // next entry, so no name is in front of it.
             return tar.substr(0, 1024 + 100);
           },
       .error = "unexpected EOF"},
      {.name = "a damaged checksum on the last header ends the import",
       .archive =
           [] {
             return ImageThen("damaged-last",
                              RawTarEntry({.name = "extra", .checksum_error = 1}, "x"));
           },
       .error = "tar: Damaged tar archive"},
      {.name = "a damaged layer header: the layer's own files are not the archive's",
       .archive =
           [] {
             // The layer is itself a tar holding an oci-layout file. A reader that passed over the
             // damaged header and searched on for the next good one would take the layer's files
             // for the archive's and complain about version 9.9.9 instead.
             const std::string layer = TarBuilder()
                                           .File("oci-layout", R"({"imageLayoutVersion":"9.9.9"})")
                                           .File("index.json", kIndexJson)
                                           .Build();
             return WithoutEnd(TarBuilder().File("c.json", Config("damaged-layer")).Build()) +
                    RawTarEntry({.name = "l/layer.tar", .checksum_error = -1}, layer) +
                    WithoutEnd(TarBuilder()
                                   .File("manifest.json",
                                         R"([{"Config":"c.json","Layers":["l/layer.tar"]}])")
                                   .Build()) +
                    RawTarEnd();
           },
       .error = "tar: Damaged tar archive"},
      {.name = "a size field that is no number, in the middle of the archive",
       .archive =
           [] {
             // The length 12, the width of the header's size field, is given so that the NUL at
             // the end is part of the string. The message shows that byte as \x00.
             return ImageThen(
                 "non-octal",
                 RawTarEntry({.name = "b", .size_field = std::string("0000000x013\0", 12)},
                             std::string(512, '\0')));
           },
       .error = R"(tar: damaged header of "b": size "0000000x013\x00" is not a number)"},
      {.name = "a PAX size that is no number",
       .archive =
           [] {
             return ImageThen("pax-size",
                              RawPaxHeader({{"size", "3x"}}) + RawTarEntry({.name = "p"}, "abc"));
           },
       .error = R"(tar: damaged header of "p": PAX size "3x" is not a number)"},
      {.name = "manifest.json of type '7' is no regular file",
       .archive =
           [] { return RawTarEntry({.name = "manifest.json", .type = '7'}, "[]") + RawTarEnd(); },
       .error = "unrecognized image format"},
      {.name = "index.json of an unknown type is no regular file",
       .archive =
           [] {
             // The tar library reports unknown types as regular files, so the reader goes by the
             // type byte of the header. An entry of type 'Z' is passed over and never reaches the
             // blob table, which leaves the layout without its index.
             return RawTarEntry({.name = "oci-layout"}, R"({"imageLayoutVersion":"1.0.0"})") +
                    RawTarEntry({.name = "index.json", .type = 'Z'}, kIndexJson) + RawTarEnd();
           },
       .error = "missing index.json in OCI layout 1.0.0"},
      {.name = "a GNU sparse entry is refused",
       .archive =
           [] {
             return ImageThen("gnu-sparse", RawTarEntry({.name = "holes", .type = 'S'}, "abc"));
           },
       .error = R"(tar: sparse file "holes" is not supported)"},
      {.name = "PAX sparse records on a regular entry are refused, not expanded",
       .archive =
           [] {
             // The map places 3 bytes at offset 1048573, which ends exactly at the declared size
             // of 1048576. Expanded, the three bytes "abc" would become a file of 1 MiB made of
             // zeros up to its last three bytes.
             return ImageThen("pax-sparse", RawPaxHeader({{"GNU.sparse.realsize", "1048576"},
                                                          {"GNU.sparse.map", "1048573,3"}}) +
                                                RawTarEntry({.name = "holes"}, "abc"));
           },
       .error = R"(tar: sparse file "holes" is not supported)"},
      {.name = "more extension headers than the tar library takes for one entry",
       .archive =
           [] {
             std::string headers;
             for (int i = 0; i < 40; ++i) {
               // The record is well formed: its length of 11 counts the digits "11", the blank,
               // "path=zz" and the newline, 2 + 1 + 7 + 1. So it is the number of headers, 40,
               // that makes the import fail, not their content.
               headers += RawTarEntry({.name = "g", .type = 'g'}, "11 path=zz\n");
             }
             return ImageThen("many-extensions", headers + RawTarEntry({.name = "f"}, "abc"));
           },
       .error = R"(tar: damaged header of "": headers do not end where the data starts )"
                R"((Too many special headers))"},
      // Data after a header that tar readers do not agree to skip: GNU tar
      // skips it, the tar library reads it as further entries (and strict
      // readers differ among themselves).  Refused, naming the entry.
      {.name = "an old-style directory ('0' and a trailing slash) with data",
       .archive =
           [] {
             // The directory's data is a complete entry: one header block and one padded data
             // block, the 1024 bytes of the message. A reader that skips the data never sees
             // "hidden", one that does not skip it finds a further file.
             return ImageThen("olddir-0", RawTarEntry({.name = "dir/", .type = '0'},
                                                      RawTarEntry({.name = "hidden"}, "x")));
           },
       .error = R"(tar: damaged header of "dir/": an old-style directory with 1024 bytes of )"
                R"(data (GNU tar skips them, the tar library 0 bytes))"},
      {.name = "an old-style directory (NUL type and a trailing slash) with data",
       .archive =
           [] {
             return ImageThen("olddir-nul", RawTarEntry({.name = "dir/", .type = '\0'},
                                                        RawTarEntry({.name = "hidden"}, "x")));
           },
       .error = R"(tar: damaged header of "dir/": an old-style directory with 1024 bytes of )"
                R"(data (GNU tar skips them, the tar library 0 bytes))"},
      {.name = "a device entry with data",
       .archive =
           [] {
             return ImageThen("device-data", RawTarEntry({.name = "dev", .type = '3'},
                                                         RawTarEntry({.name = "hidden"}, "x")));
           },
       .error = R"(tar: damaged header of "dev": an entry of type "3" with 1024 bytes of )"
                R"(data (GNU tar skips them, the tar library 0 bytes))"},
      {.name = "a FIFO entry with data at the very end",
       .archive =
           [] {
             // The data consists of 1024 zero bytes, the same as the marker that ends an archive.
             // A reader that does not skip it would see a proper end, so the case shows that the
             // entry is refused even where nothing follows.
             return ImageThen("fifo-data",
                              RawTarEntry({.name = "fifo", .type = '6'}, std::string(1024, '\0')));
           },
       .error = R"(tar: damaged header of "fifo": an entry of type "6" with 1024 bytes of )"
                R"(data (GNU tar skips them, the tar library 0 bytes))"},
      {.name = "a volume label with data",
       .archive =
           [] {
             // The expected text names "hidden", the entry that follows the label, and not the
             // label itself.
             return ImageThen("volume-data", RawTarEntry({.name = "label", .type = 'V'},
                                                         RawTarEntry({.name = "hidden"}, "x")));
           },
       .error = R"(tar: damaged header of "hidden": a volume label declares 1024 bytes of data)"},
      {.name = "a regular file with the old GNU sparse size field set",
       .archive =
           [] {
             // The field is octal: 2 followed by seven zeros is 2 * 8^7 = 4194304, the number in
             // the message, while the header's ordinary size says 1.
             return ImageThen("gnu-realsize",
                              RawTarEntry({.name = "extra", .gnu_realsize = "00020000000"}, "x"));
           },
       .error = R"(tar: damaged header of "extra": the tar library reads 4194304 bytes of data )"
                R"(where the header declares 1)"},
      // Headers the library drops or rereads with a warning.
      {.name = "a PAX record above the tar library's bound for one record",
       .archive =
           [] {
             // The comment's 1000100 characters make the library drop a record with a warning. The
             // path record beside it would rename the entry, so ignoring the warning could store
             // the bytes under a name that other readers do not give them.
             return ImageThen("pax-oversized", RawPaxHeader({{"comment", std::string(1000100, 'c')},
                                                             {"path", "elsewhere/extra"}}) +
                                                   RawTarEntry({.name = "extra"}, "x"));
           },
       .error = R"(tar: damaged header of "extra": Rejecting pax extended attribute > 1MB)"},
      {.name = "a malformed PAX record",
       .archive =
           [] {
             // The record claims 99 bytes but has only 24: the digits, a blank, the 20 characters
             // of the path record and a newline.
             return ImageThen("pax-malformed", RawTarEntry({.name = "PaxHeader", .type = 'x'},
                                                           "99 path=elsewhere/extra\n") +
                                                   RawTarEntry({.name = "extra"}, "x"));
           },
       .error = R"(tar: damaged header of "extra": Ignoring malformed pax extended attribute)"},
      // A directory ('5') with a size: every reader leaves what follows as
      // entries, so the entries after it are read and stored.
      {.name = "a directory with a size is followed by entries, as every reader has it",
       .archive =
           [] {
             // The counterpart of the old-style directory above: for type '5' the size is not
             // taken as data to skip, so "after-dir" is an entry like any other and must be in the
             // store.
             return ImageThen("dir-size",
                              RawTarEntry({.name = "d/", .type = '5'},
                                          RawTarEntry({.name = "after-dir"}, "after the dir")));
           },
       .check = [](ArchiveReaderTest& t,
                   const Descriptor&) { EXPECT_TRUE(t.Stored("after the dir")); }},
      // An entry name that is not UTF-8 cannot be an ingest ref as it is; the
      // entry is stored all the same.
      {.name = "an entry whose name is not UTF-8 is stored",
       .archive =
           [] {
             // The ref for this entry becomes "tar-odd%FF%FEname": the two bytes that are not
             // UTF-8 are written in hexadecimal, the rest stays readable.
             return ImageThen("odd-name",
                              RawTarEntry({.name = "odd\xff\xfename"}, "bytes behind an odd name"));
           },
       .check = [](ArchiveReaderTest& t,
                   const Descriptor&) { EXPECT_TRUE(t.Stored("bytes behind an odd name")); }},
      // In an OCI layout a blob is found by its digest alone: bytes that are
      // not what the path names are refused, naming the entry.
      {.name = "an OCI layout blob whose bytes are not the digest its path names",
       .archive =
           [] {
             // The file holds "stored" under the digest of "named". The comparison is made after
             // the whole archive was read, from the digests computed on the way into the store.
             return TarBuilder()
                 .File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})")
                 .File("index.json", kIndexJson)
                 .File("blobs/sha256/" + Hex(Sha256Digest("named")), "stored")
                 .Build();
           },
       .error = "blob \"blobs/sha256/" + Hex(Sha256Digest("named")) +
                "\" is not the content its name gives: its bytes are " + Sha256Digest("stored")},
      {.name = "a gzip-compressed archive",
       .archive = [] { return Gzipped(TarBuilder().File("manifest.json", "[]").Build()); },
       .error = "tar: Unrecognized archive format (the file is gzip-compressed; ferrobake reads "
                "an uncompressed tar: gunzip -c FILE | ferrobake /dev/stdin OUTDIR)"},
      {.name = "a zstd-compressed archive, by its first bytes",
       .archive = [] { return std::string("\x28\xb5\x2f\xfd") + std::string(600, 'z'); },
       .error = "tar: Unrecognized archive format (the file is zstd-compressed; ferrobake reads "
                "an uncompressed tar: zstd -dc FILE | ferrobake /dev/stdin OUTDIR)"},
      {.name = "an xz-compressed archive, by its first bytes",
       .archive =
           [] {
             // The literal is split because "\xfd7" would be read as one longer hexadecimal
             // escape. The length 5 covers the split text, and the NUL is added apart, which
             // completes the six bytes an xz file starts with.
             return std::string(
                        "\xfd"
                        "7zXZ",
                        5) +
                    '\0' + std::string(600, 'x');
           },
       .error = "tar: Unrecognized archive format (the file is xz-compressed; ferrobake reads "
                "an uncompressed tar: xz -dc FILE | ferrobake /dev/stdin OUTDIR)"},
      {.name = "neither tar nor a known compression",
       .archive = [] { return std::string(600, 'q'); },
       .error = "tar: Unrecognized archive format"},
  };
}

// One test per case, so that a failing case hides none after it.
class ArchiveReaderEdgeTest : public ArchiveReaderTest,
                              public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ArchiveReaderEdgeTest, ImportsOrFailsExactly) {
  const EdgeCase& c = GetParam();
  SCOPED_TRACE(c.name);
  // Has to come before the import, which looks for existing twins while it resolves layers.
  if (c.before) c.before(*this);
  auto desc = ImportBytes(c.archive(), c.opts);
  if (!c.error.empty()) {
    ASSERT_FALSE(desc) << "succeeded";
    // The table's rule for open-ended messages: "...: " at the end asks for a matching start,
    // anything else for the exact text.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(desc.error().text().starts_with(c.error)) << desc.error().text();
    } else {
      EXPECT_EQ(desc.error().text(), c.error);
    }
    // Failure rows have no check, so the test ends here.
    return;
  }
  ASSERT_OK(desc);
  c.check(*this, *desc);
}

// A case's name as a test name: its words joined by "_", and its place in
// the table, which keeps names that differ only in punctuation apart.
std::string EdgeCaseName(const ::testing::TestParamInfo<EdgeCase>& info) {
  // GoogleTest accepts only letters, digits and underscores here and needs distinct names. Row 1,
  // "./ prefixes name the layout files and blobs", becomes
  // "1_prefixes_name_the_layout_files_and_blobs".
  std::string name;
  bool gap = false;
  for (char c : info.param.name) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      // A run of other characters gives a single underscore, written only when a further letter or
      // digit follows. So none stands at the start or the end of the words.
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return std::to_string(info.index) + "_" + name.substr(0, 80);
}

INSTANTIATE_TEST_SUITE_P(Table, ArchiveReaderEdgeTest, ::testing::ValuesIn(EdgeCases()),
                         EdgeCaseName);

// Each entry's raw headers are read from the blocks the archive arrived in,
// however it was cut: a pipe that gives a few bytes at a time serves as well
// as a file, for ustar, PAX and GNU long-name headers alike.
TEST_F(ArchiveReaderTest, HeadersSplitAcrossSmallReads) {
  // At 160 and 130 characters, both paths are too long for the 100-byte name field of a tar
  // header, so each needs an extension header in front of its entry.
  const std::string pax_path = std::string(150, 'd') + "/layer.tar";  // TarBuilder adds PAX
  const std::string gnu_path = std::string(120, 'g') + "/layer.tar";
  // The 'L' entry carries the full name, ended by a NUL, for the entry after it, which replaces
  // "cut-short". The hand-made entries have no end blocks, so they can stand directly before the
  // archive that has them.
  const std::string archive =
      RawTarEntry({.name = "././@LongLink", .type = 'L'}, gnu_path + '\0') +
      RawTarEntry({.name = "cut-short"}, UniqueLayer("small-reads-gnu")) +
      DockerArchive(R"([{"Config":"c.json","RepoTags":["small-reads:1"],"Layers":[")" + pax_path +
                        R"(",")" + gnu_path + R"("]}])",
                    [&](TarBuilder& t) {
                      t.File("c.json", Config("small-reads"));
                      t.File(pax_path, UniqueLayer("small-reads"));
                    });
  auto expected = ImportBytes(archive);
  ASSERT_OK(expected);

  ::signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not end the test
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    // Seven does not divide 512, so the cuts fall at a different place in each successive block
    // and headers arrive in many pieces. The short sleep gives the reader time to take a piece
    // before the next one comes.
    for (size_t at = 0; at < archive.size(); at += 7) {
      if (::write(fds[1], archive.data() + at, std::min<size_t>(7, archive.size() - at)) < 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ::close(fds[1]);
  });
  auto piped = ImportIndex(ctx_, *store_, fds[0]);
  ::close(fds[0]);
  // The read end is closed before the join: if the import stopped early, a writer waiting on a
  // full pipe would never return, whereas now its write fails and the loop ends. The assertion
  // must wait until after the join, since destroying a running std::thread ends the process.
  writer.join();
  ASSERT_OK(piped);
  EXPECT_EQ(*piped, *expected);
}

TEST_F(ArchiveReaderTest, TruncationIsOfTheUnexpectedEndKind) {
  std::string tar = TarBuilder().File("big", std::string(10000, 'y')).Build();
  // Leaves the header and 512 of the 10000 bytes.
  auto desc = ImportBytes(tar.substr(0, 1024));
  ASSERT_FALSE(desc);
  // The kind must survive the texts put in front of it on the way up ("failed to ingest", "failed
  // to copy"), so that callers can test for it without comparing messages.
  EXPECT_TRUE(desc.error().Is(ErrUnexpectedEOF));
}

// --- entries whose name is their digest, when the daemon holds it ---------------

namespace leases_v1 = containerd::services::leases::v1;

// A context under a lease of its own, made by the test.
Context UnderNewLease(const Client& client, const std::string& id) {
  auto stub = leases_v1::Leases::NewStub(client.channel());
  leases_v1::CreateRequest req;
  req.set_id(id);
  leases_v1::CreateResponse resp;
  CallContext call(DefaultNs());
  grpc::Status s = stub->Create(call.get(), req, &resp);
  // Unlike in SetUp, a lease that already exists is a failure here: the test depends on this lease
  // holding nothing but what it stores itself.
  EXPECT_TRUE(s.ok()) << s.error_message();
  return DefaultNs().WithLeaseValue(id).WithOutgoing("containerd-lease", id);
}

// Ends a lease and has the daemon collect what nothing else holds before it
// answers.
void EndLeaseAndCollect(const Client& client, const std::string& id) {
  auto stub = leases_v1::Leases::NewStub(client.channel());
  leases_v1::DeleteRequest req;
  req.set_id(id);
  req.set_sync(true);
  google::protobuf::Empty resp;
  CallContext call(DefaultNs());
  grpc::Status s = stub->Delete(call.get(), req, &resp);
  EXPECT_TRUE(s.ok()) << s.error_message();
}

TEST_F(ArchiveReaderTest, HeldBlobsAreTakenIntoTheReadersLease) {
  // The blobs are stored first under a lease that then ends: only the second
  // reading's lease can keep them through the collection that follows.
  ImageArchive image(nlohmann::json::parse(Config("held-lease")));
  // The extra 2 MiB make the layer longer than a single read of the archive, which is 1 MiB at
  // most.
  image.AddLayer(UniqueLayer("held-lease") + std::string(2 << 20, 'l'));
  const std::string archive = image.Oci("held-lease:1");
  const std::string first = "held-lease-first-" + std::to_string(::getpid());
  Context first_ctx = UnderNewLease(*client_, first);
  MemFd first_fd(archive);
  auto stored = ImportIndex(first_ctx, *store_, first_fd.get());
  ASSERT_OK(stored);

  // Reads the same archive under the fixture's lease. The blobs are already held, so they are
  // hashed instead of sent, and they must be attached to this lease even though nothing is
  // written.
  auto again = ImportBytes(archive);
  ASSERT_OK(again);
  EXPECT_EQ(again->digest, stored->digest);
  EndLeaseAndCollect(*client_, first);

  // The bytes come from the image and not from the store, so a blob that was collected shows up as
  // a failed read in the loop below.
  std::vector<std::string> blobs = {image.ConfigBytes(), image.OciManifest()};
  for (const std::string& layer : image.LayerBlobs()) blobs.push_back(layer);
  for (const std::string& blob : blobs) {
    EXPECT_EQ(Blob(Sha256Digest(blob)), blob);
  }
}

TEST_F(ArchiveReaderTest, ANameThatLiesIsStoredUnderItsTrueDigest) {
  // An archive whose configuration file is named after the digest of other
  // bytes, which the daemon holds.  The reading must come out as if the name
  // were honest: the entry stored under the digest of its own bytes, and the
  // same generated documents.
  struct Case {
    std::string tag;
    bool same_size;  // the held blob has the entry's size: only hashing tells
  };
  // In the first case "-held" and "-real" have equal length, so the sizes agree and the entry is
  // hashed, found to differ, and read again to be written. In the second the sizes differ, which
  // sends the entry straight to the ordinary write.
  const Case cases[] = {{"lie-same-size", true}, {"lie-other-size", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string held = Config(c.tag + "-held");
    const std::string lying = Config(c.tag + (c.same_size ? "-real" : "-real-and-longer"));
    ASSERT_NE(held, lying);
    ASSERT_EQ(held.size() == lying.size(), c.same_size);
    Put(held, {});
    const std::string layer = UniqueLayer(c.tag);
    // Builds the same image under two names for its configuration file. Only the Docker form is
    // used, because in an OCI layout a blob whose path names another digest is refused.
    auto docker = [&](const std::string& config_name) {
      return TarBuilder()
          .File(config_name, lying)
          .File("layer.tar", layer)
          .File("manifest.json", R"([{"Config":")" + config_name + R"(","RepoTags":[")" + c.tag +
                                     R"(:1"],"Layers":["layer.tar"]}])")
          .Build();
    };
    auto read_lying = ImportBytes(docker("blobs/sha256/" + Hex(Sha256Digest(held))));
    ASSERT_OK(read_lying);
    auto read_honest = ImportBytes(docker("blobs/sha256/" + Hex(Sha256Digest(lying))));
    ASSERT_OK(read_honest);

    // The generated manifest and index record digests and sizes but no archive paths, so the
    // misleading name must leave no trace in them.
    EXPECT_EQ(read_lying->digest, read_honest->digest);
    EXPECT_EQ(read_lying->size, read_honest->size);
    EXPECT_EQ(Blob(Sha256Digest(lying)), lying);
    EXPECT_EQ(Blob(Sha256Digest(held)), held);
    Index index = ReadIndex(*read_lying);
    ASSERT_EQ(index.manifests.size(), 1u);
    EXPECT_EQ(ReadManifest(index.manifests[0].digest).config.digest, Sha256Digest(lying));
  }
}

TEST_F(ArchiveReaderTest, ADigestHeldOnlyAsAnUnfinishedIngestIsWritten) {
  const std::string blob = UniqueLayer("unfinished") + std::string(3 << 20, 'u');
  const std::string digest = Sha256Digest(blob);
  const std::string ref = "unfinished-" + std::to_string(::getpid());
  {
    Descriptor desc;
    desc.digest = digest;
    desc.size = static_cast<int64_t>(blob.size());
    auto writer = store_->Writer(ctx_, {content::WithRef(ref), content::WithDescriptor(desc)});
    ASSERT_OK(writer);
    // Half of the content is sent and the writer is closed without a commit, which leaves an
    // ingest in the daemon that knows the digest but is no blob.
    ASSERT_TRUE((*writer)->Write(std::string_view(blob).substr(0, blob.size() / 2)));
    ASSERT_TRUE((*writer)->Close());
  }
  // Confirms the starting point: if the blob were already complete, the import would take the path
  // for held blobs and the test would show nothing.
  ASSERT_FALSE(Stored(blob));

  const std::string archive = TarBuilder()
                                  .File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})")
                                  .File("index.json", R"({"schemaVersion":2,"manifests":[]})")
                                  .File("blobs/sha256/" + Hex(digest), blob)
                                  .Build();
  auto read = ImportBytes(archive);
  ASSERT_OK(read);
  ASSERT_TRUE(Stored(blob));
  Descriptor d;
  d.digest = digest;
  auto reader = store_->ReaderAt(ctx_, d);
  ASSERT_TRUE(reader);
  std::string back(blob.size(), '\0');
  // Reads the blob back in full at offset 0, to show that the whole content was written and not
  // merely the half of the unfinished ingest.
  EXPECT_FALSE((*reader)->ReadAt(std::span<char>(back.data(), back.size()), 0).error);
  EXPECT_EQ(back, blob);
  (void)store_->Abort(ctx_, ref);
}

TEST_F(ArchiveReaderTest, ProgressMovesWhileHeldEntriesAreHashed) {
  // A held entry is read all the same: the reader's observer sees the
  // archive go past in reads of at most 1 MiB, as on a first import.
  ImageArchive image(nlohmann::json::parse(Config("held-progress")));
  image.AddLayer(UniqueLayer("held-progress") + std::string(8 << 20, 'p'));
  const std::string archive = image.Oci("held-progress:1");
  // The first round stores the blobs and the second finds them held. Both must meet the same
  // expectations, so hashing a held entry may not look like a standstill to whoever watches the
  // progress.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first import" : "held");
    std::vector<int64_t> seen;
    auto read = ImportBytes(
        archive, {WithArchiveReadObserver([&seen](int64_t bytes) { seen.push_back(bytes); })});
    ASSERT_OK(read);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), static_cast<int64_t>(archive.size()));
    // A read brings at most 1 MiB and is reported once, so an archive of a little over 8 MiB needs
    // at least 8 reports, its size shifted right by 20 bits.
    EXPECT_GE(seen.size(), archive.size() >> 20);
    // The observer gets the total so far, not the size of one read, so the values may not fall.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
}

}  // namespace
}  // namespace ferrobake
