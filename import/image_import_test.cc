#include "import/image_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "content.grpc.pb.h"
#include "daemon/leases.h"
#include "daemon/media_types.h"
#include "images.pb.h"
#include "import/archive_reader.h"
#include "import/blob_io.h"
#include "import/resolve_layers.h"
#include "leases.grpc.pb.h"
#include "testing/daemon_test_util.h"
#include "testing/fake_daemon.h"
#include "testing/mem_fd.h"
#include "testing/sample_archives.h"
#include "testing/small_stack.h"
#include "testing/status_matchers.h"
#include "unpack/documents.h"
#include "unpack/handlers.h"
#include "unpack/image.h"
#include "unpack/image_walk.h"
#include "unpack/platforms.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ConnectPrivate;
using ::ferrobake::testing::DefaultNs;
using ::ferrobake::testing::ImageArchive;
using ::ferrobake::testing::MemFd;
using ::ferrobake::testing::SampleFacts;
using ::ferrobake::testing::Sha256Digest;
using ::ferrobake::testing::SharedSampleArchives;
using ::ferrobake::testing::TarBuilder;
using Labels = std::map<std::string, std::string>;

constexpr char kConfigKey[] = "containerd.io/gc.ref.content.config";
constexpr char kManifestKey[] = "containerd.io/gc.ref.content.m.";
constexpr char kLayerKey[] = "containerd.io/gc.ref.content.l.";

constexpr char kContentKey[] = "containerd.io/gc.ref.content.";

// The JSON of a descriptor of blob: its media type, digest and size, the
// OCI reference name annotation when name is not empty, and the platform
// (a JSON object) when not empty.
std::string DescriptorJson(const std::string& media_type, const std::string& blob,
                           const std::string& name = "", const std::string& platform = "") {
  std::string e = R"({"mediaType":")" + media_type + R"(","digest":")" + Sha256Digest(blob) +
                  R"(","size":)" + std::to_string(blob.size());
  if (!name.empty())
    e += R"(,"annotations":{"org.opencontainers.image.ref.name":")" + name + R"("})";
  if (!platform.empty()) e += R"(,"platform":)" + platform;
  return e + "}";
}

// An image index over the given descriptor JSON texts.
std::string IndexJson(const std::vector<std::string>& entries) {
  std::string out =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// A hand-made OCI image layout: index.json and every blob added, each once.
class Layout {
 public:
  // Adds blob and returns it, for use in DescriptorJson.
  const std::string& Add(const std::string& blob) {
    return blobs_.emplace(Sha256Digest(blob), blob).first->second;
  }
  std::string Build(const std::string& index_json) const {
    TarBuilder tar;
    tar.File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})").File("index.json", index_json);
    for (const auto& [digest, blob] : blobs_) tar.File("blobs/sha256/" + digest.substr(7), blob);
    return tar.Build();
  }

 private:
  std::map<std::string, std::string> blobs_;
};

// The sample-sized image every layout test below ends in: one configuration,
// one layer, its OCI manifest; all three added to layout.
struct SmallImage {
  ImageArchive archive;
  std::string config, layer, manifest;

  explicit SmallImage(Layout& layout,
                      nlohmann::json config_json = {{"architecture", "amd64"},
                                                    {"os", "linux"},
                                                    {"config", nlohmann::json::object()}})
      : archive(std::move(config_json)) {
    archive.AddLayer(TarBuilder().File("small", "image\n").Build());
    config = layout.Add(archive.ConfigBytes());
    layer = layout.Add(archive.LayerBlobs()[0]);
    manifest = layout.Add(archive.OciManifest());
  }
};

class ImageImportTest : public ::testing::Test {
 public:
  void SetUp() override {
    client_ = ConnectPrivate();
    store_ = std::make_unique<ContentStore>(*client_);
    images_ = std::make_unique<ImageStore>(*client_);
  }

  Result<std::vector<ImageRecord>> ImportFile(const std::string& path,
                                              const std::vector<ImportOpt>& opts = {}) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    auto result = Import(ctx_, *client_, fd, opts);
    ::close(fd);
    return result;
  }
  Result<std::vector<ImageRecord>> ImportBytes(std::string_view archive,
                                               const std::vector<ImportOpt>& opts = {}) {
    MemFd fd(archive);
    return Import(ctx_, *client_, fd.get(), opts);
  }

  // From here on, calls run inside a lease the test holds, so that blobs no
  // record refers to (the index of a Docker-form import) outlive the import
  // until the test has looked at them.  Import keeps a lease it is given.
  void HoldLease() {
    auto lease = LeaseManager(*client_).Create(ctx_, {WithRandomID()});
    ASSERT_OK(lease);
    ctx_ = WithLease(ctx_, lease->id);
  }

  // Has the daemon collect garbage now: the synchronous deletion of an empty
  // lease runs a collection before it answers.
  void ForceCollection() {
    LeaseManager manager(*client_);
    auto lease = manager.Create(DefaultNs(), {WithRandomID()});
    ASSERT_OK(lease);
    ASSERT_TRUE(manager.Delete(DefaultNs(), *lease, {SynchronousDelete()}));
  }

  // The labels the daemon holds on a blob.
  Labels LabelsOf(const std::string& digest) {
    auto info = store_->Info(ctx_, digest);
    EXPECT_OK(info) << digest;
    return info ? info->labels : Labels{};
  }
  // Only the garbage-collection references among them.
  Labels RefsOf(const std::string& digest) {
    Labels refs;
    for (const auto& [k, v] : LabelsOf(digest)) {
      if (k.starts_with("containerd.io/gc.ref.")) refs[k] = v;
    }
    return refs;
  }
  Manifest ManifestOf(const std::string& digest) {
    Descriptor d;
    d.digest = digest;
    auto blob = ReadBlob(ctx_, *store_, d);
    EXPECT_OK(blob);
    auto m = ParseManifest(blob.value_or("{}"));
    EXPECT_OK(m);
    return m.value_or(Manifest{});
  }

  // The ids of the leases the daemon holds in the namespace.
  std::set<std::string> Leases() {
    namespace leases = containerd::services::leases::v1;
    auto stub = leases::Leases::NewStub(client_->channel());
    leases::ListRequest req;
    leases::ListResponse resp;
    CallContext call(ctx_);
    grpc::Status s = stub->List(call.get(), req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    std::set<std::string> ids;
    for (const auto& l : resp.leases()) ids.insert(l.id());
    return ids;
  }

  // The references a manifest must carry: its configuration, then each layer.
  Labels ExpectedManifestRefs(const Manifest& m) {
    Labels want{{kConfigKey, m.config.digest}};
    for (size_t i = 0; i < m.layers.size(); ++i) {
      want[kLayerKey + std::to_string(i)] = m.layers[i].digest;
    }
    return want;
  }

  std::unique_ptr<Client> client_;
  std::unique_ptr<ContentStore> store_;
  std::unique_ptr<ImageStore> images_;
  Context ctx_ = DefaultNs();
};

// Both forms of the sample image: one record each, its target the image's
// manifest, and every reference label on the index and the manifest as read
// back from the daemon.  A second import keeps the digests and the record's
// creation time (an update, not a new record), and leaves no lease behind.
TEST_F(ImageImportTest, SampleArchivesOfBothForms) {
  const auto& samples = SharedSampleArchives();
  struct Case {
    std::string path;
    std::string name;
    std::string media_type;
  } cases[] = {
      {samples.docker_archive, SampleFacts::kDockerImageName, kMediaTypeDockerManifest},
      {samples.oci_archive, SampleFacts::kOciImageName, kMediaTypeOCIManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::set<std::string> leases_before = Leases();
    auto first = ImportFile(c.path);
    ASSERT_OK(first);
    ASSERT_EQ(first->size(), 1u);
    const ImageRecord& record = first->front();
    EXPECT_EQ(record.name, c.name);
    EXPECT_EQ(record.target.media_type, c.media_type);
    EXPECT_FALSE(record.target.platform.has_value());
    ASSERT_TRUE(record.created_at.has_value());

    auto stored = images_->Get(ctx_, c.name);
    ASSERT_OK(stored);
    EXPECT_EQ(stored->target, record.target);

    Manifest manifest = ManifestOf(record.target.digest);
    ASSERT_EQ(manifest.layers.size(), static_cast<size_t>(SampleFacts::kLayerCount));
    EXPECT_EQ(RefsOf(record.target.digest), ExpectedManifestRefs(manifest));
    // Configurations and layers have no children and get no references.
    EXPECT_EQ(RefsOf(manifest.config.digest), Labels{});
    for (const Descriptor& layer : manifest.layers) EXPECT_EQ(RefsOf(layer.digest), Labels{});

    EXPECT_EQ(Leases(), leases_before);

    auto second = ImportFile(c.path);
    ASSERT_OK(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(second->front().target, record.target);
    EXPECT_EQ(second->front().created_at, stored->created_at);
    EXPECT_GT(*second->front().updated_at, *stored->updated_at);
    EXPECT_EQ(Leases(), leases_before);
  }
}

// The index of a Docker-form import refers to its manifest under the
// manifest key.
TEST_F(ImageImportTest, GeneratedIndexRefersToEachManifestEntry) {
  HoldLease();
  ImageArchive image;
  image.AddLayer(TarBuilder().File("one", "index refs\n").Build());
  image.AddLayer(TarBuilder().File("two", "index refs\n").Build(), /*gzip=*/true);
  // Two tags: two entries of one manifest, two records, two references.
  auto records = ImportBytes(image.Docker({"example.com/refs/a:1", "example.com/refs/b:2"}));
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].name, "example.com/refs/a:1");
  EXPECT_EQ((*records)[1].name, "example.com/refs/b:2");
  const std::string manifest = (*records)[0].target.digest;
  EXPECT_EQ((*records)[1].target.digest, manifest);
  EXPECT_EQ((*records)[0].target.annotations.at(kAnnotationOCIRefName), "1");

  // Find the index through the references the daemon holds on it.
  std::vector<std::string> parents;
  ASSERT_TRUE(store_->Walk(ctx_,
                           [&](const ContentInfo& info) {
                             parents.push_back(info.digest);
                             return Ok();
                           },
                           {"labels.\"containerd.io/gc.ref.content.m.1\"==" + manifest}));
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(RefsOf(parents[0]), (Labels{{kManifestKey + std::string("0"), manifest},
                                        {kManifestKey + std::string("1"), manifest}}));
  Manifest m = ManifestOf(manifest);
  EXPECT_EQ(RefsOf(manifest), ExpectedManifestRefs(m));
  EXPECT_EQ(m.layers[0].media_type, kMediaTypeDockerLayer);
  EXPECT_EQ(m.layers[1].media_type, kMediaTypeDockerLayerGzip);
}

// Every named entry of a multi-platform index becomes a record and is walked
// and labelled, whatever its platform: a record must never hold a manifest
// whose configuration and layers nothing holds.  Unnamed entries of other
// platforms are left out: the arm64 manifest the index names without a name
// is not even in the archive, and is never read.
TEST_F(ImageImportTest, MultiPlatformIndexWalksThisPlatformAndNamedEntries) {
  Layout layout;
  SmallImage image(layout);
  SmallImage named_arm(
      layout, {{"architecture", "arm64"}, {"os", "linux"}, {"config", nlohmann::json::object()}});
  const std::string amd64 = R"({"architecture":"amd64","os":"linux"})";
  const std::string arm64 = R"({"architecture":"arm64","os":"linux"})";
  const std::string absent = R"({"schemaVersion":2,"note":"an arm64 manifest nobody stored"})";
  const std::string index = IndexJson({
      DescriptorJson(kMediaTypeOCIManifest, image.manifest, "multi:amd64", amd64),
      DescriptorJson(kMediaTypeOCIManifest, absent, "", arm64),
      DescriptorJson(kMediaTypeOCIManifest, named_arm.manifest, "multi:arm64", arm64),
      DescriptorJson(kMediaTypeOCIManifest, image.manifest, "multi:any"),
  });
  const std::string archive = layout.Build(index);

  const Context plain = ctx_;
  HoldLease();
  auto records = ImportBytes(archive);
  ASSERT_OK(records);
  std::vector<std::string> names;
  for (const ImageRecord& r : *records) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"multi:amd64", "multi:arm64", "multi:any"}));
  EXPECT_EQ((*records)[1].target.digest, Sha256Digest(named_arm.manifest));
  EXPECT_EQ(RefsOf(Sha256Digest(index)),
            (Labels{{kManifestKey + std::string("0"), Sha256Digest(image.manifest)},
                    {kManifestKey + std::string("1"), Sha256Digest(named_arm.manifest)},
                    {kManifestKey + std::string("2"), Sha256Digest(image.manifest)}}));
  for (const std::string* manifest : {&image.manifest, &named_arm.manifest}) {
    EXPECT_EQ(RefsOf(Sha256Digest(*manifest)),
              ExpectedManifestRefs(ManifestOf(Sha256Digest(*manifest))));
  }

  // The same index walked for every platform reaches the missing manifest;
  // the import's own lease ends all the same.
  ctx_ = plain;
  const std::set<std::string> leases_before = Leases();
  auto all = ImportBytes(archive, {WithAllPlatforms(true)});
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(ErrNotFound)) << all.error().text();
  EXPECT_EQ(Leases(), leases_before);

  // So does a name on the missing manifest: its record would hold nothing.
  auto named_absent = ImportBytes(layout.Build(
      IndexJson({DescriptorJson(kMediaTypeOCIManifest, absent, "multi:absent", arm64)})));
  ASSERT_FALSE(named_absent);
  EXPECT_TRUE(named_absent.error().Is(ErrNotFound)) << named_absent.error().text();
  EXPECT_TRUE(testing::FailsWith(images_->Get(ctx_, "multi:absent"), ErrNotFound,
                                 "image \"multi:absent\": not found"));
  EXPECT_EQ(Leases(), leases_before);
}

// Names from annotations: the full image name wins, an empty one gives way to
// the OCI reference name, which a translator may rewrite.
// The progress option is told the archive bytes read so far after every read,
// rising to the bytes there were to read, and that total with each call: the
// file's size from the descriptor's position, or -1 for a pipe.
TEST_F(ImageImportTest, ProgressCountsTheArchiveBytesRead) {
  std::string archive;
  {
    std::ifstream in(SharedSampleArchives().oci_archive, std::ios::binary);
    archive.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(archive.size(), 1u << 20) << "the sample must take several reads";
  const int64_t size = static_cast<int64_t>(archive.size());
  enum Kind { kFile, kFileAfterPrefix, kPipe };
  struct Case {
    const char* name;
    Kind kind;
    int64_t want_total;
  } cases[] = {
      {"file", kFile, size},
      {"file read from a position", kFileAfterPrefix, size},
      {"pipe", kPipe, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int64_t, int64_t>> calls;
    auto opts = std::vector<ImportOpt>{
        WithImportProgress([&](int64_t done, int64_t total) { calls.emplace_back(done, total); })};
    Result<std::vector<ImageRecord>> imported;
    if (c.kind == kPipe) {
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      std::thread writer([&] {
        for (size_t at = 0; at < archive.size();) {
          ssize_t n = ::write(fds[1], archive.data() + at, archive.size() - at);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        ::close(fds[1]);
      });
      imported = Import(ctx_, *client_, fds[0], opts);
      writer.join();
      ::close(fds[0]);
    } else {
      const std::string prefix = c.kind == kFileAfterPrefix ? std::string(4096, 'x') : "";
      MemFd fd(prefix + archive);
      ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(prefix.size()), SEEK_SET),
                static_cast<off_t>(prefix.size()));
      imported = Import(ctx_, *client_, fd.get(), opts);
    }
    ASSERT_OK(imported);
    ASSERT_GE(calls.size(), static_cast<size_t>((size + (1 << 20) - 1) >> 20));
    int64_t previous = 0;
    for (const auto& [done, total] : calls) {
      EXPECT_GE(done, previous);
      EXPECT_EQ(total, c.want_total);
      previous = done;
    }
    EXPECT_EQ(calls.back().first, size);
  }
}

TEST(ImageNameTest, Table) {
  const std::function<std::string(const std::string&)> translate = [](const std::string& s) {
    return "translated/" + s;
  };
  struct Case {
    Labels annotations;
    bool use_translator;
    std::string want;
  } cases[] = {
      {{}, false, ""},
      {{{kAnnotationOCIRefName, "latest"}}, false, "latest"},
      {{{kAnnotationOCIRefName, "latest"}}, true, "translated/latest"},
      {{{kAnnotationImageName, "docker.io/library/a:1"}, {kAnnotationOCIRefName, "1"}},
       true,
       "docker.io/library/a:1"},
      {{{kAnnotationImageName, ""}, {kAnnotationOCIRefName, "1"}}, false, "1"},
      {{{kAnnotationOCIRefName, ""}}, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageName(c.annotations, c.use_translator ? translate : nullptr), c.want);
  }
}

TEST_F(ImageImportTest, FailuresEndTheLeaseAndCreateNothing) {
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  } cases[] = {
      {"neither layout file", TarBuilder().File("x", "y").Build(), "unrecognized image format"},
      {"compressed archive", testing::Gzip(TarBuilder().File("manifest.json", "[]").Build()),
       "tar: Unrecognized archive format (the file is gzip-compressed; ferrobake reads an "
       "uncompressed tar: gunzip -c FILE | ferrobake /dev/stdin OUTDIR)"},
      {"missing layer",
       TarBuilder()
           .File("c.json", "{}")
           .File("manifest.json", R"([{"Config":"c.json","RepoTags":["fail:1"],"Layers":["x"]}])")
           .Build(),
       "failed to resolve layers: layer \"x\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = Leases();
    auto records = ImportBytes(c.archive);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().text(), c.error);
    EXPECT_EQ(Leases(), before);
  }
  EXPECT_TRUE(testing::FailsWith(images_->Get(ctx_, "docker.io/library/fail:1"), ErrNotFound,
                                 "image \"docker.io/library/fail:1\": not found"));
}

// The documents of one hand-made OCI layout, as JSON to edit before they are
// stored: an image of one 10240-byte layer, its manifest, and the entry that
// names the manifest (in index.json, or in an index that index.json names).
struct LayoutUnderEdit {
  Layout layout;
  ImageArchive image;
  nlohmann::ordered_json manifest;
  nlohmann::ordered_json entry;  // size and digest filled once the manifest is final
  nlohmann::ordered_json inner;  // the nested index, when nested
  bool nested = false;

  explicit LayoutUnderEdit(const std::string& tag) {
    // One header block, 17 data blocks and the two end blocks: 10240 bytes.
    std::string data = tag;
    data.resize(17 * 512, '.');
    image.AddLayer(TarBuilder().File("lie", data).Build());
    layout.Add(image.ConfigBytes());
    layout.Add(image.LayerBlobs()[0]);
    manifest = nlohmann::ordered_json::parse(image.OciManifest());
    entry = {{"mediaType", kMediaTypeOCIManifest},
             {"digest", ""},
             {"size", 0},
             {"annotations", {{kAnnotationOCIRefName, tag}}},
             {"platform", {{"architecture", "amd64"}, {"os", "linux"}}}};
    inner = {{"schemaVersion", 2}, {"mediaType", kMediaTypeOCIIndex}};
  }

  // An index entry for another stored image, which a lying document names.
  nlohmann::ordered_json OtherImage(const std::string& tag) {
    ImageArchive other;
    other.AddLayer(TarBuilder().File("other", tag).Build());
    layout.Add(other.ConfigBytes());
    layout.Add(other.LayerBlobs()[0]);
    const std::string& m = layout.Add(other.OciManifest());
    return {{"mediaType", kMediaTypeOCIManifest}, {"digest", Sha256Digest(m)}, {"size", m.size()}};
  }
};

// Descriptors that lie about the blob they name, and documents that read as
// both a manifest and an index: each is refused by the import with one line
// that names the document and what is wrong, before any label or image
// record points at what the lie names.  Agreeing documents are imported.
TEST_F(ImageImportTest, DocumentsThatLieAreRefusedBeforeAnythingPointsAtThem) {
  using Edit = std::function<void(LayoutUnderEdit&)>;
  auto layer_size = [](int64_t size) -> Edit {
    return [size](LayoutUnderEdit& l) { l.manifest["layers"][0]["size"] = size; };
  };
  const std::string layer_lie = "manifest {M} layers[0]: size {N}, but blob {L} has 10240 bytes";
  struct Case {
    std::string name;
    Edit edit;
    // Fills in the entry once the manifest is stored; by default its size.
    std::function<int64_t(int64_t manifest_size)> entry_size = [](int64_t n) { return n; };
    std::string error;  // "" when the import succeeds; {M}, {L}, {C}, {I}, {X} digests
    // The document that must carry no reference after a refusal.
    std::string unlabelled;
  } cases[] = {
      {"layer described as 0 bytes", layer_size(0), {}, layer_lie, "{M}"},
      {"layer described as 1 byte", layer_size(1), {}, layer_lie, "{M}"},
      {"layer described as -5 bytes", layer_size(-5), {}, layer_lie, "{M}"},
      {"layer one byte short", layer_size(10239), {}, layer_lie, "{M}"},
      {"layer one byte long", layer_size(10241), {}, layer_lie, "{M}"},
      {"layer described as 1 TiB", layer_size(int64_t{1} << 40), {}, layer_lie, "{M}"},
      {"config one byte short",
       [](LayoutUnderEdit& l) {
         l.manifest["config"]["size"] = l.manifest["config"]["size"].get<int64_t>() - 1;
       },
       {},
       "manifest {M} config: size {N}, but blob {C} has {CS} bytes",
       "{M}"},
      {"config 100 bytes long",
       [](LayoutUnderEdit& l) {
         l.manifest["config"]["size"] = l.manifest["config"]["size"].get<int64_t>() + 100;
       },
       {},
       "manifest {M} config: size {N}, but blob {C} has {CS} bytes",
       "{M}"},
      {"index entry one byte long",
       {},
       [](int64_t n) { return n + 1; },
       "index.json manifests[0]: size {N}, but blob {M} has {MS} bytes",
       "{X}"},
      {"index entry one byte short",
       {},
       [](int64_t n) { return n - 1; },
       "index.json manifests[0]: size {N}, but blob {M} has {MS} bytes",
       "{X}"},
      {"index entry of size 0",
       {},
       [](int64_t) { return 0; },
       "index.json manifests[0]: size 0, but blob {M} has {MS} bytes",
       "{X}"},
      {"nested index entry one byte long", [](LayoutUnderEdit& l) { l.nested = true; },
       [](int64_t n) { return n + 1; },
       "index {I} manifests[0]: size {N}, but blob {M} has {MS} bytes", "{I}"},
      // A manifest that is also an index of another image: a reader going by
      // the document's own media type would see that other image.
      {"manifest whose own media type says index",
       [](LayoutUnderEdit& l) {
         l.manifest["mediaType"] = kMediaTypeOCIIndex;
         l.manifest["manifests"] = {l.OtherImage("behind-a-manifest")};
       },
       {},
       R"(manifest {M}: its own media type "application/vnd.oci.image.index.v1+json" is not )"
       R"(its descriptor's "application/vnd.oci.image.manifest.v1+json")",
       "{M}"},
      {"manifest that holds manifests",
       [](LayoutUnderEdit& l) {
         l.manifest.erase("mediaType");
         l.manifest["Manifests"] = {l.OtherImage("manifests-in-a-manifest")};
       },
       {},
       R"(manifest {M}: holds "manifests", the entries of an index)",
       "{M}"},
      {"manifest that holds an empty list of manifests",
       [](LayoutUnderEdit& l) { l.manifest["manifests"] = nlohmann::json::array(); },
       {},
       R"(manifest {M}: holds "manifests", the entries of an index)",
       "{M}"},
      {"index that holds config",
       [](LayoutUnderEdit& l) {
         l.nested = true;
         l.inner["config"] = l.manifest["config"];
       },
       {},
       R"(index {I}: holds "config", a member of a manifest)",
       "{I}"},
      {"index that holds layers",
       [](LayoutUnderEdit& l) {
         l.nested = true;
         l.inner["layers"] = l.manifest["layers"];
       },
       {},
       R"(index {I}: holds "layers", a member of a manifest)",
       "{I}"},
      {"index whose own media type says manifest",
       [](LayoutUnderEdit& l) {
         l.nested = true;
         l.inner["mediaType"] = kMediaTypeOCIManifest;
       },
       {},
       R"(index {I}: its own media type "application/vnd.oci.image.manifest.v1+json" is not )"
       R"(its descriptor's "application/vnd.oci.image.index.v1+json")",
       "{I}"},
      // Agreeing documents, and members of the other kind that are null.
      {"manifest without a media type of its own",
       [](LayoutUnderEdit& l) { l.manifest.erase("mediaType"); }},
      {"manifest with null manifests",
       [](LayoutUnderEdit& l) { l.manifest["manifests"] = nullptr; }},
      {"nested index with null config and layers",
       [](LayoutUnderEdit& l) {
         l.nested = true;
         l.inner["config"] = nullptr;
         l.inner["layers"] = nullptr;
       }},
  };
  HoldLease();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string tag = "lie-" + std::to_string(i);
    LayoutUnderEdit l(tag);
    if (c.edit) c.edit(l);
    const std::string manifest = l.manifest.dump();
    l.layout.Add(manifest);
    l.entry["digest"] = Sha256Digest(manifest);
    const auto manifest_size = static_cast<int64_t>(manifest.size());
    l.entry["size"] = c.entry_size ? c.entry_size(manifest_size) : manifest_size;
    nlohmann::ordered_json top = l.entry;
    std::string inner;
    if (l.nested) {
      l.inner["manifests"] = {l.entry};
      inner = l.layout.Add(l.inner.dump());
      top = {{"mediaType", kMediaTypeOCIIndex},
             {"digest", Sha256Digest(inner)},
             {"size", inner.size()},
             {"annotations", {{kAnnotationOCIRefName, tag}}}};
    }
    const std::string index = IndexJson({top.dump()});

    auto fill = [&](std::string text) {
      const nlohmann::json& lied =
          c.name.starts_with("config")
              ? l.manifest["config"]["size"]
              : (c.name.starts_with("layer") ? l.manifest["layers"][0]["size"] : l.entry["size"]);
      const std::vector<std::pair<std::string, std::string>> values = {
          {"{M}", Sha256Digest(manifest)},
          {"{MS}", std::to_string(manifest.size())},
          {"{L}", Sha256Digest(l.image.LayerBlobs()[0])},
          {"{C}", Sha256Digest(l.image.ConfigBytes())},
          {"{CS}", std::to_string(l.image.ConfigBytes().size())},
          {"{I}", inner.empty() ? "" : Sha256Digest(inner)},
          {"{X}", Sha256Digest(index)},
          {"{N}", lied.dump()}};
      for (const auto& [key, value] : values) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), value);
      }
      return text;
    };

    ASSERT_EQ(l.image.LayerBlobs()[0].size(), 10240u);
    const std::set<std::string> leases_before = Leases();
    auto records = ImportBytes(l.layout.Build(index));
    EXPECT_EQ(Leases(), leases_before);
    if (c.error.empty()) {
      ASSERT_OK(records);
      EXPECT_TRUE(images_->Get(ctx_, tag)) << "the image must be recorded";
      continue;
    }
    if (records) {
      ADD_FAILURE() << "imported; wanted: " << fill(c.error);
      continue;
    }
    EXPECT_TRUE(records.error().Is(ErrInvalidDocument)) << records.error().text();
    EXPECT_EQ(records.error().text(), fill(c.error));
    EXPECT_TRUE(testing::FailsWith(images_->Get(ctx_, tag), ErrNotFound,
                                   "image \"" + tag + "\": not found"));
    EXPECT_EQ(RefsOf(fill(c.unlabelled)), Labels{}) << "a label points at what the lie names";
  }
}

// Options: the index gets a record of its own, first; digest names follow
// each entry's record.
TEST_F(ImageImportTest, HeldBlobsOutliveTheImportThroughTheImagesLabels) {
  // The archive's blobs are stored first under a lease of the test's; the
  // import then finds them held and hashes them instead of sending them.
  // Once both leases are gone and the daemon has collected, the image record
  // and the reference labels alone keep them.
  ImageArchive image;
  image.config()["config"]["Labels"] = {{"case", "held-labels"}};
  image.AddLayer(TarBuilder().File("held", "kept by the labels\n").Build());
  const std::string archive = image.Oci("held-labels:1");
  LeaseManager manager(*client_);
  auto first = manager.Create(DefaultNs(), {WithRandomID()});
  ASSERT_OK(first);
  {
    MemFd fd(archive);
    auto stored = ImportIndex(WithLease(DefaultNs(), first->id), *store_, fd.get());
    ASSERT_OK(stored);
  }
  auto records = ImportBytes(archive);
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 1u);
  ASSERT_TRUE(manager.Delete(DefaultNs(), *first, {SynchronousDelete()}));
  ForceCollection();

  std::vector<std::string> blobs = {image.ConfigBytes(), image.OciManifest()};
  for (const std::string& layer : image.LayerBlobs()) blobs.push_back(layer);
  for (const std::string& blob : blobs) {
    Descriptor d;
    d.digest = Sha256Digest(blob);
    auto back = ReadBlob(DefaultNs(), *store_, d);
    ASSERT_OK(back) << d.digest;
    EXPECT_EQ(*back, blob);
  }
}

TEST_F(ImageImportTest, IndexNameAndDigestRefOptions) {
  ImageArchive image;
  image.AddLayer(TarBuilder().File("opts", "options\n").Build());
  auto records = ImportBytes(
      image.Docker({"example.com/opts/a:1"}),
      {WithIndexName("example.com/opts/index:1"),
       WithDigestRef([](const std::string& d) { return "example.com/opts/by-digest@" + d; })});
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].name, "example.com/opts/index:1");
  EXPECT_EQ((*records)[0].target.media_type, kMediaTypeOCIIndex);
  EXPECT_EQ((*records)[1].name, "example.com/opts/a:1");
  EXPECT_EQ((*records)[2].name, "example.com/opts/by-digest@" + (*records)[1].target.digest);
  EXPECT_EQ((*records)[2].target, (*records)[1].target);
}

// The two options the driver never passes still take effect through Import:
// the translator names the record of an OCI reference name annotation, and
// compressed layers have the reader store a plain Docker-form layer again as
// gzip, labelled with the plain layer's digest.
TEST_F(ImageImportTest, RefTranslatorAndCompressedLayersOptions) {
  ImageArchive image;
  const std::string layer = TarBuilder().File("recompressed", "translated options\n").Build();
  image.AddLayer(layer);

  auto translated = ImportBytes(
      image.Oci("1"),
      {WithImageRefTranslator([](const std::string& n) { return "example.com/translated:" + n; })});
  ASSERT_OK(translated);
  ASSERT_EQ(translated->size(), 1u);
  EXPECT_EQ((*translated)[0].name, "example.com/translated:1");

  auto compressed =
      ImportBytes(image.Docker({"example.com/opts/compressed:1"}), {WithCompressedLayers()});
  ASSERT_OK(compressed);
  ASSERT_EQ(compressed->size(), 1u);
  Manifest manifest = ManifestOf((*compressed)[0].target.digest);
  ASSERT_EQ(manifest.layers.size(), 1u);
  EXPECT_EQ(manifest.layers[0].media_type, kMediaTypeDockerLayerGzip);
  EXPECT_NE(manifest.layers[0].digest, Sha256Digest(layer));
  EXPECT_EQ(LabelsOf(manifest.layers[0].digest)[kLabelUncompressed], Sha256Digest(layer));
}

// --- nesting: each blob once, at any depth ----------------------------------------

// Thirty levels of indexes, each with two entries naming the next level: 2^31
// paths to the manifest at the bottom.  The import reads and labels each blob
// once, so it ends at once (a watchdog cancels it after a minute, which only
// a walk of every path would need), with the labels and records a walk of
// every path would leave.
TEST_F(ImageImportTest, SharedEntriesAreWalkedOnce) {
  constexpr int kLevels = 30;
  Layout layout;
  SmallImage image(layout);
  // levels[i] is the index of level i + 1; the last one names the manifest twice.
  std::vector<std::string> levels(kLevels);
  std::string below = DescriptorJson(kMediaTypeOCIManifest, image.manifest);
  for (int i = kLevels - 1; i >= 0; --i) {
    levels[i] = layout.Add(IndexJson({below, below}));
    below = DescriptorJson(kMediaTypeOCIIndex, levels[i]);
  }
  const std::string top = IndexJson({DescriptorJson(kMediaTypeOCIIndex, levels[0], "double:a"),
                                     DescriptorJson(kMediaTypeOCIIndex, levels[0], "double:b")});
  const std::string archive = layout.Build(top);

  HoldLease();
  const Context watched = ctx_.WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) watched.Cancel();
  });
  MemFd fd(archive);
  auto records = Import(watched, *client_, fd.get());
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  ASSERT_OK(records);

  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].name, "double:a");
  EXPECT_EQ((*records)[1].name, "double:b");
  for (const ImageRecord& r : *records) {
    EXPECT_EQ(r.target.digest, Sha256Digest(levels[0]));
    EXPECT_EQ(r.target.media_type, kMediaTypeOCIIndex);
  }
  auto twice = [](const std::string& key, const std::string& blob) {
    return Labels{{key + "0", Sha256Digest(blob)}, {key + "1", Sha256Digest(blob)}};
  };
  EXPECT_EQ(RefsOf(Sha256Digest(top)), twice(kContentKey, levels[0]));
  for (int i = 0; i + 1 < kLevels; ++i) {
    EXPECT_EQ(RefsOf(Sha256Digest(levels[i])), twice(kContentKey, levels[i + 1])) << "level " << i;
  }
  EXPECT_EQ(RefsOf(Sha256Digest(levels[kLevels - 1])), twice(kManifestKey, image.manifest));
  EXPECT_EQ(RefsOf(Sha256Digest(image.manifest)),
            ExpectedManifestRefs(ManifestOf(Sha256Digest(image.manifest))));
}

// Diamonds: the labels the import leaves on every blob equal those a walk of
// every path leaves, made in a namespace of its own (labels belong to a
// namespace) from the same stored archive.  Two named entries share an
// index that names the amd64 manifest twice, an unnamed arm64 one (left out
// by the platform filter wherever it appears) and a nested index that names
// the amd64 manifest again.
TEST_F(ImageImportTest, DiamondsGetTheLabelsOfAWalkOfEveryPath) {
  Layout layout;
  SmallImage image(layout);
  SmallImage arm(layout,
                 {{"architecture", "arm64"}, {"os", "linux"}, {"config", {{"User", "arm"}}}});
  const std::string amd64 = R"({"architecture":"amd64","os":"linux"})";
  const std::string arm64 = R"({"architecture":"arm64","os":"linux"})";
  const std::string m = DescriptorJson(kMediaTypeOCIManifest, image.manifest, "", amd64);
  const std::string m_arm = DescriptorJson(kMediaTypeOCIManifest, arm.manifest, "", arm64);
  const std::string inner = layout.Add(IndexJson({m, m_arm}));
  const std::string shared =
      layout.Add(IndexJson({m, m_arm, DescriptorJson(kMediaTypeOCIIndex, inner), m}));
  const std::string left = layout.Add(IndexJson({DescriptorJson(kMediaTypeOCIIndex, shared), m}));
  const std::string right = layout.Add(IndexJson({DescriptorJson(kMediaTypeOCIIndex, shared)}));
  const std::string top =
      IndexJson({DescriptorJson(kMediaTypeOCIIndex, left, "diamond:left"),
                 DescriptorJson(kMediaTypeOCIIndex, right, "diamond:right"), m_arm});
  const std::string archive = layout.Build(top);

  HoldLease();
  auto records = ImportBytes(archive);
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 2u);

  // Every path walked, as a handler chain without VisitOnce does.
  {
    auto lease = LeaseManager(*client_).Create(
        WithNamespace(Context::Background(), "ferrobake-tree-walk"), {WithRandomID()});
    ASSERT_OK(lease);
    const Context in_lease =
        WithLease(WithNamespace(Context::Background(), "ferrobake-tree-walk"), lease->id);
    MemFd fd(archive);
    auto index = ImportIndex(in_lease, *store_, fd.get());
    ASSERT_OK(index);
    int visits = 0;
    Handler counted = [&](const Context& c, const Descriptor& d) {
      ++visits;
      return Children(c, *store_, d);
    };
    Handler every_path = SetChildrenMappedLabels(
        *store_, FilterPlatforms(counted, platforms::Only(client_->platform())));
    ASSERT_TRUE(Walk(in_lease, every_path, {*index}));
    EXPECT_GT(visits, 8) << "the tree walk must meet blobs more than once to compare anything";

    const std::string blobs[] = {Sha256Digest(top),   Sha256Digest(left),
                                 Sha256Digest(right), Sha256Digest(shared),
                                 Sha256Digest(inner), Sha256Digest(image.manifest)};
    for (const std::string& digest : blobs) {
      SCOPED_TRACE(digest);
      auto info = store_->Info(in_lease, digest);
      ASSERT_OK(info);
      Labels tree_refs;
      for (const auto& [k, v] : info->labels) {
        if (k.starts_with("containerd.io/gc.ref.")) tree_refs[k] = v;
      }
      EXPECT_FALSE(tree_refs.empty());
      EXPECT_EQ(RefsOf(digest), tree_refs);
    }
    // The arm64 manifest is left out on every path.
    EXPECT_EQ(RefsOf(Sha256Digest(arm.manifest)), Labels{});
    (void)LeaseManager(*client_).Delete(in_lease, *lease);
  }
}

// A thousand nested indexes imported on a 128 KiB stack, and the image's
// configuration resolved through all of them on it: neither walk spends
// stack per level.
TEST_F(ImageImportTest, DeepNestingNeedsNoStackPerLevel) {
  constexpr int kDepth = 1000;
  Layout layout;
  SmallImage image(layout);
  std::string below = DescriptorJson(kMediaTypeOCIManifest, image.manifest);
  std::string first_level;
  for (int i = 0; i < kDepth; ++i) {
    first_level = layout.Add(IndexJson({below}));
    below = DescriptorJson(kMediaTypeOCIIndex, first_level);
  }
  const std::string archive =
      layout.Build(IndexJson({DescriptorJson(kMediaTypeOCIIndex, first_level, "deep:2000")}));

  HoldLease();
  Result<std::vector<ImageRecord>> records = Fail("not run");
  Result<Descriptor> config = Fail("not run");
  testing::RunOnStackOf(128 << 10, [&] {
    records = ImportBytes(archive);
    if (records && !records->empty()) {
      config = images::Config(ctx_, *store_, records->front().target,
                              platforms::Only(client_->platform()));
    }
  });
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().target.digest, Sha256Digest(first_level));
  ASSERT_OK(config);
  EXPECT_EQ(config->digest, Sha256Digest(image.config));
  EXPECT_EQ(RefsOf(Sha256Digest(first_level)).size(), 1u);
  EXPECT_EQ(RefsOf(Sha256Digest(image.manifest)),
            ExpectedManifestRefs(ManifestOf(Sha256Digest(image.manifest))));
}

// --- images of other platforms ----------------------------------------------------

// An image the archive names is kept whole, whatever its platform: the record
// holds the manifest and the manifest's labels hold its configuration and
// layers, so a collection right after the import takes nothing the record
// needs, and unpacking gives the same result every time.  Each round starts
// afresh: the record is pointed elsewhere and everything collected first.
TEST_F(ImageImportTest, ImagesOfOtherPlatformsKeepTheirContent) {
  struct Case {
    std::string name;
    std::string archive;
  };
  std::vector<Case> cases;
  {
    ImageArchive arm(nlohmann::json{
        {"architecture", "arm64"}, {"os", "linux"}, {"config", nlohmann::json::object()}});
    arm.AddLayer(TarBuilder().File("arm", "docker arm64\n").Build());
    cases.push_back({"docker.io/library/plat-docker:arm64", arm.Docker({"plat-docker:arm64"})});
  }
  auto oci_case = [&](const std::string& name, nlohmann::json config, const std::string& platform) {
    Layout layout;
    // An image of this test's own, which no other test's record holds.
    config["config"]["Labels"] = {{"case", name}};
    SmallImage image(layout, std::move(config));
    cases.push_back({name, layout.Build(IndexJson({DescriptorJson(
                               kMediaTypeOCIManifest, image.manifest, name, platform)}))});
  };
  oci_case("plat-oci:arm64",
           {{"architecture", "arm64"}, {"os", "linux"}, {"config", nlohmann::json::object()}},
           R"({"architecture":"arm64","os":"linux"})");
  oci_case("plat-oci:windows",
           {{"architecture", "amd64"}, {"os", "windows"}, {"config", nlohmann::json::object()}},
           R"({"architecture":"amd64","os":"windows"})");
  oci_case("plat-oci:amd64-v3",
           {{"architecture", "amd64"},
            {"os", "linux"},
            {"variant", "v3"},
            {"config", nlohmann::json::object()}},
           R"({"architecture":"amd64","os":"linux","variant":"v3"})");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto records = ImportBytes(c.archive);
      ASSERT_OK(records);
      ASSERT_EQ(records->size(), 1u);
      ASSERT_EQ(records->front().name, c.name);
      ForceCollection();

      const std::string manifest = records->front().target.digest;
      Manifest m = ManifestOf(manifest);
      ASSERT_EQ(m.layers.size(), 1u);
      EXPECT_EQ(RefsOf(manifest), ExpectedManifestRefs(m));
      EXPECT_TRUE(store_->Info(ctx_, m.config.digest)) << "configuration collected";
      EXPECT_TRUE(store_->Info(ctx_, m.layers[0].digest)) << "layer collected";

      auto unpacked = GetImage(ctx_, *client_, c.name);
      ASSERT_OK(unpacked);
      auto status = unpacked->Unpack(ctx_, "overlayfs");
      ASSERT_OK(status);
      auto done = unpacked->IsUnpacked(ctx_, "overlayfs");
      ASSERT_OK(done);
      EXPECT_TRUE(*done);

      // Afresh for the next round: nothing refers to this image any more.
      ImageRecord away = records->front();
      away.target = Descriptor{.media_type = kMediaTypeOCIManifest,
                               .digest = Sha256Digest("no such manifest"),
                               .size = 1};
      ASSERT_TRUE(images_->Update(ctx_, away, {"target"}));
      ForceCollection();
      ASSERT_FALSE(store_->Info(ctx_, manifest)) << "the round's content must go";
    }
  }
}

// An image whose record names an index without an entry for this platform
// cannot be unpacked: the same failure every time, which says so.
TEST_F(ImageImportTest, IndexWithoutThisPlatformFailsTheSameWayEveryTime) {
  Layout layout;
  SmallImage arm(
      layout, {{"architecture", "arm64"}, {"os", "linux"}, {"config", nlohmann::json::object()}});
  const std::string inner = layout.Add(IndexJson({DescriptorJson(
      kMediaTypeOCIManifest, arm.manifest, "", R"({"architecture":"arm64","os":"linux"})")}));
  const std::string archive =
      layout.Build(IndexJson({DescriptorJson(kMediaTypeOCIIndex, inner, "plat-index:arm64")}));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto records = ImportBytes(archive);
    ASSERT_OK(records);
    ForceCollection();
    auto image = GetImage(ctx_, *client_, "plat-index:arm64");
    ASSERT_OK(image);
    EXPECT_TRUE(testing::FailsWith(
        image->Unpack(ctx_, "overlayfs"), ErrNotFound,
        "no match for platform in manifest " + Sha256Digest(inner) + ": not found"));
  }
}

// --- the exact conversation, against a fake daemon -----------------------------
//
// The real daemon cannot show what it was sent, so these tests run Import
// against a small in-memory store that answers like the daemon does for the
// calls an import makes, and look at the recorded requests.

namespace content_v1 = containerd::services::content::v1;
namespace images_v1 = containerd::services::images::v1;
namespace leases_v1 = containerd::services::leases::v1;
using ::ferrobake::testing::ConnectOrDie;
using ::ferrobake::testing::FakeAnswer;
using ::ferrobake::testing::FakeDaemon;
using ::ferrobake::testing::FakeRequest;

constexpr char kWrite[] = "/containerd.services.content.v1.Content/Write";
constexpr char kInfo[] = "/containerd.services.content.v1.Content/Info";
constexpr char kRead[] = "/containerd.services.content.v1.Content/Read";
constexpr char kList[] = "/containerd.services.content.v1.Content/List";
constexpr char kUpdate[] = "/containerd.services.content.v1.Content/Update";
constexpr char kLeaseCreate[] = "/containerd.services.leases.v1.Leases/Create";
constexpr char kLeaseDelete[] = "/containerd.services.leases.v1.Leases/Delete";
constexpr char kImageUpdate[] = "/containerd.services.images.v1.Images/Update";
constexpr char kImageCreate[] = "/containerd.services.images.v1.Images/Create";

class FakeStore {
 public:
  explicit FakeStore(FakeDaemon& fake) {
    fake.Handle(kWrite, [this](const FakeRequest& r) { return Write(r); });
    fake.Handle(kInfo, [this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      auto it = blobs_.find(r.As<content_v1::InfoRequest>().digest());
      if (it == blobs_.end()) return FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "not found");
      content_v1::InfoResponse resp;
      Fill(it->first, it->second, resp.mutable_info());
      return FakeAnswer::Reply(resp);
    });
    fake.Handle(kRead, [this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      auto req = r.As<content_v1::ReadContentRequest>();
      auto it = blobs_.find(req.digest());
      if (it == blobs_.end()) return FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "not found");
      content_v1::ReadContentResponse resp;
      resp.set_offset(req.offset());
      resp.set_data(
          it->second.data.substr(req.offset(), req.size() ? req.size() : std::string::npos));
      return FakeAnswer::Stream({&resp});
    });
    fake.Handle(kList, [this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      // Filters of the form labels."key"==value, any of which may match.
      content_v1::ListContentResponse resp;
      const auto req = r.As<content_v1::ListContentRequest>();
      for (const std::string& f : req.filters()) {
        size_t eq = f.find("\"==");
        std::string key = f.substr(8, eq - 8), value = f.substr(eq + 3);
        for (const auto& [digest, blob] : blobs_) {
          auto l = blob.labels.find(key);
          if (l != blob.labels.end() && l->second == value) Fill(digest, blob, resp.add_info());
        }
      }
      return FakeAnswer::Stream({&resp});
    });
    fake.Handle(kUpdate, [this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      auto req = r.As<content_v1::UpdateRequest>();
      auto it = blobs_.find(req.info().digest());
      if (it == blobs_.end()) return FakeAnswer::Status(grpc::StatusCode::NOT_FOUND, "not found");
      for (const std::string& path : req.update_mask().paths()) {
        std::string key = path.substr(7);
        it->second.labels[key] = req.info().labels().at(key);
      }
      content_v1::UpdateResponse resp;
      Fill(it->first, it->second, resp.mutable_info());
      return FakeAnswer::Reply(resp);
    });
    fake.Handle(kLeaseCreate, [](const FakeRequest& r) {
      leases_v1::CreateResponse resp;
      resp.mutable_lease()->set_id(r.As<leases_v1::CreateRequest>().id());
      return FakeAnswer::Reply(resp);
    });
    fake.Handle(kLeaseDelete,
                [](const FakeRequest&) { return FakeAnswer::Reply(google::protobuf::Empty()); });
    fake.Handle(kImageUpdate, [this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      auto req = r.As<images_v1::UpdateImageRequest>();
      if (!images_.contains(req.image().name())) {
        return FakeAnswer::Status(grpc::StatusCode::NOT_FOUND,
                                  "image " + Quote(req.image().name()) + ": not found");
      }
      images_[req.image().name()] = req.image().target().digest();
      images_v1::UpdateImageResponse resp;
      *resp.mutable_image() = req.image();
      return FakeAnswer::Reply(resp);
    });
    fake.Handle(kImageCreate, [this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      auto req = r.As<images_v1::CreateImageRequest>();
      images_[req.image().name()] = req.image().target().digest();
      images_v1::CreateImageResponse resp;
      *resp.mutable_image() = req.image();
      return FakeAnswer::Reply(resp);
    });
  }

 private:
  struct Blob {
    std::string data;
    Labels labels;
  };
  struct Ingest {
    std::string data;
  };

  static void Fill(const std::string& digest, const Blob& blob, content_v1::Info* info) {
    info->set_digest(digest);
    info->set_size(static_cast<int64_t>(blob.data.size()));
    info->mutable_labels()->insert(blob.labels.begin(), blob.labels.end());
  }

  FakeAnswer Write(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    auto req = r.As<content_v1::WriteContentRequest>();
    Ingest& ingest = ingests_[r.call];
    content_v1::WriteContentResponse resp;
    resp.set_action(req.action());
    switch (req.action()) {
      case content_v1::STAT:
        if (!req.expected().empty() && blobs_.contains(req.expected())) {
          return FakeAnswer::Status(grpc::StatusCode::ALREADY_EXISTS,
                                    "content " + req.expected() + ": already exists");
        }
        break;
      case content_v1::WRITE:
        ingest.data.resize(req.offset());
        ingest.data += req.data();
        break;
      case content_v1::COMMIT: {
        std::string digest = Sha256Digest(ingest.data);
        resp.set_digest(digest);
        resp.set_offset(static_cast<int64_t>(ingest.data.size()));
        if (blobs_.contains(digest)) {
          return FakeAnswer::Status(grpc::StatusCode::ALREADY_EXISTS,
                                    "content " + digest + ": already exists");
        }
        blobs_[digest] = Blob{ingest.data, Labels(req.labels().begin(), req.labels().end())};
        return FakeAnswer::Reply(resp);
      }
      default:
        break;
    }
    resp.set_offset(static_cast<int64_t>(ingest.data.size()));
    if (!ingest.data.empty()) resp.set_digest(Sha256Digest(ingest.data));
    return FakeAnswer::Reply(resp);
  }

  std::mutex mu_;
  std::map<std::string, Blob> blobs_;
  std::map<int, Ingest> ingests_;
  std::map<std::string, std::string> images_;
};

// Requests of the Write stream, grouped by call.
std::map<int, std::vector<content_v1::WriteContentRequest>> WritesByCall(
    const std::vector<FakeRequest>& requests) {
  std::map<int, std::vector<content_v1::WriteContentRequest>> calls;
  for (const FakeRequest& r : requests) {
    if (r.method == kWrite) calls[r.call].push_back(r.As<content_v1::WriteContentRequest>());
  }
  return calls;
}

// One entry per call: the method's service and name, and for a Write stream
// the ref its first message names.
std::vector<std::string> Conversation(const std::vector<FakeRequest>& requests) {
  std::vector<std::string> out;
  std::set<int> seen;
  for (const FakeRequest& r : requests) {
    if (!seen.insert(r.call).second) continue;
    std::string name = r.method.substr(r.method.rfind('.') + 1);  // "Content/Write"
    if (r.method == kWrite) name += ":" + r.As<content_v1::WriteContentRequest>().ref();
    out.push_back(name);
  }
  return out;
}

TEST(ImportConversationTest, ExactRequestsOfAFirstAndASecondImport) {
  FakeDaemon fake;
  FakeStore store(fake);
  auto client = ConnectOrDie(fake.socket());
  ImageArchive image;
  image.AddLayer(TarBuilder().File("a", "conversation\n").Build());
  image.AddLayer("");  // a zero-byte layer: its kind is known without reading it
  const std::string archive = image.Docker({"example.com/talk/a:1"});

  size_t seen = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first import" : "second import");
    MemFd fd(archive);
    auto records = Import(DefaultNs(), *client, fd.get());
    ASSERT_OK(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().name, "example.com/talk/a:1");

    std::vector<FakeRequest> all = fake.requests();
    std::vector<FakeRequest> requests(all.begin() + seen, all.end());
    seen = all.size();
    std::vector<std::string> talk = Conversation(requests);
    ASSERT_GE(talk.size(), 2u);
    // First the lease, then every stored file of the archive (the
    // configuration, the layers and their metadata files), in archive order.
    // The configuration's name is its digest: one question whether the
    // daemon holds it goes first.
    EXPECT_EQ(talk[0], "Leases/Create");
    const std::string config_ref = "tar-" + Sha256Digest(image.ConfigBytes()).substr(7) + ".json";
    size_t files = 1;
    int questions = 0;
    while (files < talk.size()) {
      if (talk[files] == "Content/Info" && files + 1 < talk.size() &&
          talk[files + 1] == "Content/Write:" + config_ref) {
        ++questions;
        ++files;
        continue;
      }
      if (!talk[files].starts_with("Content/Write:tar-")) break;
      ++files;
    }
    EXPECT_EQ(questions, 1);
    EXPECT_GE(files - 1 - questions, 3u);
    const std::string manifest = records->front().target.digest;
    std::vector<std::string> want = {
        "Content/List",
        "Content/Info",
        "Content/Read",  // the first layer's kind
        "Content/Info",  // the zero-byte layer: no Read stream
        "Content/Write:manifest-" + manifest,
        "Content/Info",
        "Content/Read",
        "Content/Info",
        "Content/Read",             // platform lookup
        "Content/Write:manifest-",  // the index; its digest is checked below
        "Content/Info",
        "Content/Read",
        "Content/Update",  // the index, walked and labelled
        "Content/Info",
        "Content/Read",
        "Content/Update",  // the manifest
        "Images/Update"};
    if (round == 0) want.push_back("Images/Create");
    want.push_back("Leases/Delete");
    std::vector<std::string> rest(talk.begin() + files, talk.end());
    ASSERT_EQ(rest.size(), want.size()) << ::testing::PrintToString(rest);
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i] == "Content/Write:manifest-") {
        EXPECT_TRUE(rest[i].starts_with(want[i])) << rest[i];
      } else {
        EXPECT_EQ(rest[i], want[i]) << "request " << i;
      }
    }

    // The generated documents are written in one message; the second time
    // the daemon holds them already and the first STAT ends the write.
    for (const auto& [call, writes] : WritesByCall(requests)) {
      if (writes[0].ref() == config_ref) {
        // Held the second time: its bytes are hashed, not sent, and the
        // first STAT names its digest so that the daemon answers "already
        // exists" (which puts it under the import's lease).
        SCOPED_TRACE(config_ref);
        if (round == 0) {
          ASSERT_EQ(writes.size(), 4u);  // STAT, STAT, one WRITE, COMMIT
          EXPECT_EQ(writes[0].expected(), "");
        } else {
          ASSERT_EQ(writes.size(), 1u);
          EXPECT_EQ(writes[0].action(), content_v1::STAT);
          EXPECT_EQ(writes[0].expected(), Sha256Digest(image.ConfigBytes()));
          EXPECT_EQ(writes[0].total(), static_cast<int64_t>(image.ConfigBytes().size()));
        }
      }
      if (!writes[0].ref().starts_with("manifest-")) continue;
      SCOPED_TRACE(writes[0].ref());
      EXPECT_EQ(writes[0].action(), content_v1::STAT);
      EXPECT_EQ(writes[0].expected(), writes[0].ref().substr(9));
      if (round == 1) {
        EXPECT_EQ(writes.size(), 1u);
      } else {
        ASSERT_EQ(writes.size(), 4u);  // STAT, STAT, one WRITE, COMMIT
        EXPECT_EQ(writes[2].action(), content_v1::WRITE);
        EXPECT_EQ(static_cast<int64_t>(writes[2].data().size()), writes[0].total());
        EXPECT_EQ(writes[3].action(), content_v1::COMMIT);
      }
    }

    // Everything between the lease's creation and its end carries it; its
    // end too.
    const std::string lease = requests[0].As<leases_v1::CreateRequest>().id();
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Values("containerd-lease"), std::vector<std::string>{lease})
          << requests[i].method;
      EXPECT_EQ(requests[i].Values("containerd-namespace"), std::vector<std::string>{"default"});
    }
    EXPECT_EQ(requests.back().As<leases_v1::DeleteRequest>().id(), lease);
  }
}

TEST(ImportConversationTest, BlobsTheDaemonHoldsAreHashedNotSent) {
  FakeDaemon fake;
  FakeStore store(fake);
  auto client = ConnectOrDie(fake.socket());
  ImageArchive image;
  image.AddLayer(TarBuilder().File("a", std::string(3 << 20, 'h')).Build());
  image.AddLayer(TarBuilder().File("b", "held\n").Build(), /*gzip=*/true);
  const std::string archive = image.Oci("held:1");
  // Every file under blobs/ is named by its digest: the configuration, the
  // layers and the manifest.  Only index.json is not.
  std::map<std::string, std::string> named = {
      {Sha256Digest(image.ConfigBytes()), image.ConfigBytes()},
      {Sha256Digest(image.OciManifest()), image.OciManifest()}};
  for (const std::string& blob : image.LayerBlobs()) named[Sha256Digest(blob)] = blob;

  std::vector<std::string> targets;
  std::vector<size_t> sent_bytes;
  size_t seen = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first import" : "second import");
    MemFd fd(archive);
    auto records = Import(DefaultNs(), *client, fd.get());
    ASSERT_OK(records);
    ASSERT_EQ(records->size(), 1u);
    targets.push_back(records->front().target.digest);

    std::vector<FakeRequest> all = fake.requests();
    std::vector<FakeRequest> requests(all.begin() + seen, all.end());
    seen = all.size();
    // One question per digest-named file, for exactly its digest, right
    // before its write.
    std::vector<std::string> asked;
    for (size_t i = 0; i + 1 < requests.size(); ++i) {
      if (requests[i].method != kInfo) continue;
      if (requests[i + 1].method != kWrite) continue;  // the walk's reads
      auto write = requests[i + 1].As<content_v1::WriteContentRequest>();
      if (!write.ref().starts_with("tar-blobs/sha256/")) continue;
      const std::string digest = requests[i].As<content_v1::InfoRequest>().digest();
      EXPECT_EQ(write.ref(), "tar-blobs/sha256/" + digest.substr(7));
      asked.push_back(digest);
    }
    EXPECT_EQ(asked.size(), named.size());

    size_t sent = 0;
    for (const auto& [call, writes] : WritesByCall(requests)) {
      const std::string& ref = writes[0].ref();
      for (const auto& w : writes) {
        if (w.action() == content_v1::WRITE) sent += w.data().size();
      }
      if (round == 1 && ref.starts_with("tar-blobs/sha256/")) {
        SCOPED_TRACE(ref);
        const std::string digest = "sha256:" + ref.substr(17);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].action(), content_v1::STAT);
        EXPECT_EQ(writes[0].expected(), digest);
        EXPECT_EQ(writes[0].total(), static_cast<int64_t>(named.at(digest).size()));
      }
    }
    sent_bytes.push_back(sent);
  }
  EXPECT_EQ(targets[0], targets[1]);
  // The first time every file travels; the second time only index.json,
  // whose name says nothing of its content.
  size_t files = 0;
  for (const auto& [digest, blob] : named) files += blob.size();
  EXPECT_EQ(sent_bytes[0] - sent_bytes[1], files);
  EXPECT_GT(sent_bytes[1], 0u);
  EXPECT_LT(sent_bytes[1], 1024u);
}

TEST(ImportConversationTest, UpdateFailingOtherThanNotFoundCreatesNothing) {
  FakeDaemon fake;
  FakeStore store(fake);
  fake.Script(kImageUpdate, {FakeAnswer::Status(grpc::StatusCode::UNAVAILABLE, "busy")});
  auto client = ConnectOrDie(fake.socket());
  ImageArchive image;
  image.AddLayer(TarBuilder().File("b", "unavailable\n").Build());
  MemFd fd(image.Docker({"example.com/talk/b:1"}));
  auto records = Import(DefaultNs(), *client, fd.get());
  EXPECT_TRUE(testing::FailsWith(records, ErrUnavailable, "busy: unavailable"));
  EXPECT_TRUE(fake.requests(kImageCreate).empty());
  EXPECT_EQ(fake.requests(kLeaseDelete).size(), 1u);
}

}  // namespace
}  // namespace ferrobake
