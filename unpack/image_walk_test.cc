// Resolution of image documents against the test binary's private daemon:
// the documents are written into its content store, then read back and
// selected by the code under test.

#include "unpack/image_walk.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/logger.h"
#include "daemon/media_types.h"
#include "import/byte_source.h"
#include "import/blob_io.h"
#include "import/digester.h"
#include "testing/daemon_test_util.h"
#include "testing/status_matchers.h"
#include "unpack/documents.h"
#include "unpack/handlers.h"

namespace ferrobake {
namespace {

using ::ferrobake::testing::ConnectPrivate;
using ::ferrobake::testing::DefaultNs;
using ::ferrobake::testing::FailsWith;

// Takes the OS first, as platforms are usually written, while the struct lists the architecture
// first. The strings are stored as given, without normalisation, so a test can pass "Linux" and
// "X86_64" and check what the code under test makes of them.
Platform P(std::string os, std::string arch, std::string variant = "") {
  return Platform{
      .architecture = std::move(arch), .os = std::move(os), .variant = std::move(variant)};
}

// One image: its manifest (without a platform) and its configuration.
struct TestImage {
  Descriptor manifest;
  // Tests tell which image was chosen by comparing this with the config field of the resolved
  // manifest.
  Descriptor config;
};

// Shares one client and one content store among the tests of a suite and offers helpers that build
// an image from the bottom up: configuration, then manifest, then index. That order is forced,
// because each document embeds the digest of the one below it. The blobs stay in the store between
// tests, so a test finds its own documents by the descriptors the helpers return.
class ImageDocumentsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() leaves the client owned by the raw static pointer, so TearDownTestSuite has to
    // delete it.
    client_ = ConnectPrivate().release();
    store_ = new ContentStore(*client_);
  }
  // Every suite of this fixture connects anew, so each must let go of its
  // client, or the earlier ones leak.
  static void TearDownTestSuite() {
    // The store was built on *client_, so it goes first. The pointers are reset because the next
    // suite derived from this fixture uses the same two static members.
    delete store_;
    store_ = nullptr;
    delete client_;
    client_ = nullptr;
  }

  // Valid between SetUpTestSuite and TearDownTestSuite; outside that span the pointer is null.
  const ContentStore& store() const { return *store_; }

  // Stores bytes as a blob (kept from garbage collection as a root) and
  // returns its descriptor.
  Descriptor Put(const std::string& bytes, const std::string& media_type) {
    // Digest and size are computed from the very bytes being written, so the descriptor fits the
    // blob. The media type lives on the descriptor alone, which lets a test store a document under
    // a type that its content contradicts.
    Descriptor desc{.media_type = media_type,
                    .digest = Sha256Of(bytes),
                    .size = static_cast<int64_t>(bytes.size())};
    MemorySource source(bytes);
    // The write is named after the digest, so storing equal bytes again uses the same name. Tests
    // do repeat images, such as "arm" for linux/arm64, and expect this call to succeed each time.
    auto st = WriteBlob(ctx_, store(), "docs-test-" + desc.digest, source, desc,
                        {content::WithLabels({{"containerd.io/gc.root", "test"}})});
    // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that returns a Descriptor.
    EXPECT_OK(st);
    return desc;
  }

  // An image whose configuration names os and arch, told apart by name.
  TestImage Image(const std::string& name, const std::string& os, const std::string& arch,
                  std::vector<std::string> diff_ids = {"sha256:aaaa", "sha256:bbbb"}) {
    JsonWriter w;
    w.BeginObject();
    // The name goes into the document so that two images for the same platform get different bytes
    // and thus different digests. Without it, "one" and "two" in the selection table would share
    // one configuration and the test could not tell them apart.
    w.Key("author");
    w.String(name);
    w.Key("architecture");
    w.String(arch);
    w.Key("os");
    w.String(os);
    w.Key("rootfs");
    w.BeginObject();
    w.Key("type");
    w.String("layers");
    w.Key("diff_ids");
    w.StringArray(diff_ids);
    w.EndObject();
    w.EndObject();
    TestImage img;
    img.config = Put(w.Take(), kMediaTypeOCIConfig);
    Manifest m;
    m.schema_version = 2;
    m.media_type = kMediaTypeOCIManifest;
    m.config = img.config;
    // These two digests are placeholders with no blob behind them. That is enough, because
    // resolution and listing children take layers from the manifest and do not open them.
    m.layers = {Descriptor{.media_type = kMediaTypeOCILayerGzip, .digest = "sha256:l1", .size = 1},
                Descriptor{.media_type = kMediaTypeDockerLayer, .digest = "sha256:l2", .size = 2}};
    img.manifest = Put(EncodeManifest(m), kMediaTypeOCIManifest);
    return img;
  }

  // Stores an index whose entries keep the given order, which matters to the tests of document
  // order and of the one-entry cut. The entries' blobs need not exist.
  Descriptor PutIndex(std::vector<Descriptor> entries) {
    Index index;
    index.schema_version = 2;
    index.manifests = std::move(entries);
    return Put(EncodeIndex(index), kMediaTypeOCIIndex);
  }

  // Works on a copy, so the caller's descriptor keeps its own platform. The digest is unchanged:
  // the labelled and the bare entry name the same manifest blob. Passing nullopt removes a
  // platform.
  static Descriptor WithPlatform(Descriptor d, std::optional<Platform> p) {
    d.platform = std::move(p);
    return d;
  }

  static inline Client* client_ = nullptr;
  static inline ContentStore* store_ = nullptr;
  // A new fixture object is made for each test, so each test gets its own context while the client
  // and store are shared.
  Context ctx_ = DefaultNs();
};

// --- selection of the manifest for linux/amd64 from one index ---------------------

struct IndexEntry {
  // Also the key under which the test looks up the image's configuration, so it must be unique
  // within one case.
  std::string name;
  // What the configuration says, set apart from the entry's platform below so that a case can make
  // the two disagree.
  std::string config_os;
  std::string config_arch;
  std::optional<Platform> platform;  // on the index entry
};

struct SelectCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the table.
  const char* title;
  std::vector<IndexEntry> entries;
  std::optional<std::string> want;  // the chosen image's name; none: no match
};

// Runs one body over the table below. It inherits the fixture's helpers, and as a suite of its own
// it makes its own connection.
class SelectTest : public ImageDocumentsTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectTest, DefaultPlatform) {
  const SelectCase& c = GetParam();
  // Maps an image's name to its configuration descriptor, so the expected name can be turned into
  // the descriptor that the resolved manifest must carry.
  std::map<std::string, Descriptor> configs;
  std::vector<Descriptor> entries;
  for (const IndexEntry& e : c.entries) {
    TestImage img = Image(e.name, e.config_os, e.config_arch);
    configs[e.name] = img.config;
    entries.push_back(WithPlatform(img.manifest, e.platform));
  }
  Descriptor index = PutIndex(entries);

  // The table's expectations take Default() to stand for linux/amd64.
  auto got = images::Manifest(ctx_, store(), index, platforms::Default());
  if (!c.want) {
    // The digest in the text is that of the index passed in, not that of an entry which was turned
    // down.
    EXPECT_TRUE(FailsWith(got, ErrNotFound,
                          "no match for platform in manifest " + index.digest + ": not found"));
    return;
  }
  ASSERT_OK(got);
  EXPECT_EQ(got->config, configs[*c.want]);
  // Config repeats the whole resolution, so it must arrive at the same image as Manifest did.
  auto config = images::Config(ctx_, store(), index, platforms::Default());
  ASSERT_OK(config);
  EXPECT_EQ(*config, configs[*c.want]);
}

// The cases separate the three steps of index handling. In "EntryWithPlatformBeforeEntryWithout"
// both entries pass the filter, the sort puts "labelled" ahead of "bare", and the cut drops
// "bare". In "FirstMatchInDocumentOrder" neither entry is less than the other, so the stable sort
// leaves "one" in front. In "EntryPlatformDecidesNotTheConfig" the entry says linux/amd64, so the
// windows/arm64 configuration is not consulted.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectTest,
    ::testing::Values(SelectCase{"Arm64FirstAmd64Second",
                                 {{"arm", "linux", "arm64", P("linux", "arm64")},
                                  {"amd", "linux", "amd64", P("linux", "amd64")}},
                                 "amd"},
                      SelectCase{"EntryWithPlatformBeforeEntryWithout",
                                 {{"bare", "linux", "amd64", std::nullopt},
                                  {"labelled", "linux", "amd64", P("linux", "amd64")}},
                                 "labelled"},
                      SelectCase{"FirstMatchInDocumentOrder",
                                 {{"one", "linux", "amd64", P("linux", "amd64")},
                                  {"two", "linux", "amd64", P("linux", "amd64")}},
                                 "one"},
                      SelectCase{"LetterCaseAndAliasesNormalised",
                                 {{"upper", "linux", "amd64", P("Linux", "X86_64")}},
                                 "upper"},
                      SelectCase{"VariantDoesNotMatch",
                                 {{"v3", "linux", "amd64", P("linux", "amd64", "v3")}},
                                 std::nullopt},
                      SelectCase{"OtherOsDoesNotMatch",
                                 {{"win", "windows", "amd64", P("windows", "amd64")}},
                                 std::nullopt},
                      SelectCase{"EntryPlatformDecidesNotTheConfig",
                                 {{"liar", "windows", "arm64", P("linux", "amd64")}},
                                 "liar"},
                      SelectCase{"BareEntryAcceptedByItsConfig",
                                 {{"bare", "linux", "amd64", std::nullopt}},
                                 "bare"},
                      SelectCase{"BareEntryConfigEmptyOsCountsAsLinux",
                                 {{"bare", "", "x86_64", std::nullopt}},
                                 "bare"},
                      SelectCase{"BareEntryRejectedByItsConfig",
                                 {{"bare", "linux", "arm64", std::nullopt}},
                                 std::nullopt},
                      // Only the first kept entry is followed: the second bare entry would
                      // match but is never tried.
                      SelectCase{"LimitCutsBeforeAMatchingBareEntry",
                                 {{"arm-labelled", "linux", "arm64", P("linux", "arm64")},
                                  {"arm-bare", "linux", "arm64", std::nullopt},
                                  {"amd-bare", "linux", "amd64", std::nullopt}},
                                 std::nullopt},
                      SelectCase{"EmptyIndex", {}, std::nullopt}),
    [](const ::testing::TestParamInfo<SelectCase>& info) { return info.param.title; });

// --- targets and nesting --------------------------------------------------------------

TEST_F(ImageDocumentsTest, ManifestTargetIsAcceptedWhateverItsPlatform) {
  // windows/arm64 differs from the default platform in both parts, so success shows that the check
  // was skipped and not that it happened to pass.
  TestImage win = Image("win", "windows", "arm64");
  for (const platforms::MatchComparerPtr& comparer :
       {platforms::Default(), platforms::MatchComparerPtr()}) {
    auto got = images::Manifest(ctx_, store(), win.manifest, comparer);
    ASSERT_OK(got);
    EXPECT_EQ(got->config, win.config);
    ASSERT_EQ(got->layers.size(), 2u);
    EXPECT_EQ(got->layers[0].digest, "sha256:l1");
  }
  // Even a platform on the target descriptor itself does not matter.
  auto got = images::Manifest(ctx_, store(), WithPlatform(win.manifest, P("windows", "arm64")),
                              platforms::Default());
  ASSERT_OK(got);
  EXPECT_EQ(got->config, win.config);
}

TEST_F(ImageDocumentsTest, WithoutComparerTheFirstManifestInDocumentOrderWins) {
  TestImage arm = Image("arm", "linux", "arm64");
  TestImage amd = Image("amd", "linux", "amd64");
  // The arm64 entry comes first on purpose: a resolution that still compared platforms would
  // choose amd64.
  Descriptor index = PutIndex({WithPlatform(arm.manifest, P("linux", "arm64")),
                               WithPlatform(amd.manifest, P("linux", "amd64"))});
  // Without a comparer the index hands on all its entries, so both manifests are accepted and the
  // one visited first is returned.
  auto got = images::Manifest(ctx_, store(), index, nullptr);
  ASSERT_OK(got);
  EXPECT_EQ(got->config, arm.config);

  // No index met on the way to nothing: the plain not-found text.
  Descriptor empty = PutIndex({});
  EXPECT_TRUE(FailsWith(images::Manifest(ctx_, store(), empty, nullptr), ErrNotFound,
                        "manifest " + empty.digest + ": not found"));
}

TEST_F(ImageDocumentsTest, NestedIndexIsFilteredSortedAndLimitedToo) {
  TestImage arm = Image("arm", "linux", "arm64");
  TestImage amd = Image("amd", "linux", "amd64");
  TestImage bare = Image("bare", "linux", "amd64");
  // Traced through the inner index: the filter drops arm, leaving bare and amd; the sort moves amd
  // ahead because bare has no platform; the cut leaves amd. The bare image is for linux/amd64 too,
  // so if the sort were lost it would be accepted and the configuration check below would notice.
  Descriptor inner = PutIndex({WithPlatform(bare.manifest, std::nullopt),
                               WithPlatform(arm.manifest, P("linux", "arm64")),
                               WithPlatform(amd.manifest, P("linux", "amd64"))});
  // The inner index carries no platform, so it passes the outer filter and is followed.
  Descriptor outer = PutIndex({inner});
  auto got = images::Manifest(ctx_, store(), outer, platforms::Default());
  ASSERT_OK(got);
  EXPECT_EQ(got->config, amd.config);

  // Two inner indexes without platforms: only the first is followed, so the
  // match in the second is never seen.  The error names the outer target.
  Descriptor arm_only = PutIndex({WithPlatform(arm.manifest, P("linux", "arm64"))});
  // Labelled for the default platform, so which of the two inner indexes comes first decides the
  // outcome in both halves below.
  Descriptor amd_only = PutIndex({WithPlatform(amd.manifest, P("linux", "amd64"))});
  Descriptor cut = PutIndex({arm_only, amd_only});
  EXPECT_TRUE(FailsWith(images::Manifest(ctx_, store(), cut, platforms::Default()), ErrNotFound,
                        "no match for platform in manifest " + cut.digest + ": not found"));
  // The other way round the match is found.
  Descriptor found = PutIndex({amd_only, arm_only});
  // Both inner indexes are bare and compare equal, so document order stands and the cut now keeps
  // amd_only.
  got = images::Manifest(ctx_, store(), found, platforms::Default());
  ASSERT_OK(got);
  EXPECT_EQ(got->config, amd.config);
}

TEST_F(ImageDocumentsTest, UnexpectedMediaTypes) {
  TestImage img = Image("img", "linux", "amd64");
  // Its blob is not in the store. The media type is judged before anything is read, so the error
  // is about the type and not about a missing blob.
  const Descriptor layer{.media_type = kMediaTypeDockerLayerGzip, .digest = "sha256:l1", .size = 1};
  // The platform matches, so the entry gets through the index filter and reaches the media type
  // check, where it fails.
  Descriptor odd = WithPlatform(img.manifest, P("linux", "amd64"));
  odd.media_type = "application/octet-stream";
  Descriptor index_with_odd_entry = PutIndex({odd});
  struct Case {
    Descriptor target;
    std::string want;
  };
  const Case cases[] = {
      {img.config, "unexpected media type application/vnd.oci.image.config.v1+json for " +
                       img.config.digest + ": not found"},
      {layer,
       "unexpected media type application/vnd.docker.image.rootfs.diff.tar.gzip for "
       "sha256:l1: not found"},
      {index_with_odd_entry,
       "unexpected media type application/octet-stream for " + odd.digest + ": not found"},
  };
  // Config returns the error of Manifest as it is, so one expected text serves both calls.
  for (const Case& c : cases) {
    EXPECT_TRUE(FailsWith(images::Manifest(ctx_, store(), c.target, platforms::Default()),
                          ErrNotFound, c.want));
    EXPECT_TRUE(FailsWith(images::Config(ctx_, store(), c.target, platforms::Default()),
                          ErrNotFound, c.want));
  }
}

TEST_F(ImageDocumentsTest, ReadAndParseFailuresComeBackUnchanged) {
  // A bare entry whose manifest does not parse fails the resolution, although
  // its configuration would have been rejected anyway.
  Descriptor broken = Put("{\"layers\": 5}", kMediaTypeOCIManifest);
  // The broken manifest is a bare entry, so it survives the filter and is followed. Parsing it
  // fails before any configuration could be looked up.
  Descriptor index = PutIndex({broken});
  auto got = images::Manifest(ctx_, store(), index, platforms::Default());
  EXPECT_TRUE(
      FailsWith(got, ErrInvalidDocument, "decode manifest.layers: expected array, got number"));

  // A bare entry whose configuration is not JSON.
  Descriptor bad_config = Put("not json", kMediaTypeOCIConfig);
  Manifest m;
  m.schema_version = 2;
  // The entry built from this manifest has no platform, which is what makes the resolution open
  // the configuration. With a matching platform on the entry, or with the manifest as the target,
  // the bad configuration would go unread.
  m.config = bad_config;
  Descriptor manifest = Put(EncodeManifest(m), kMediaTypeOCIManifest);
  got = images::Manifest(ctx_, store(), PutIndex({manifest}), platforms::Default());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrInvalidDocument));
  // The check stops at the prefix, since what follows is the JSON parser's own wording.
  EXPECT_TRUE(got.error().text().starts_with("decode image config: invalid JSON: "))
      << got.error().text();

  // A target the store does not hold: the content store's not-found error.
  Descriptor missing{
      .media_type = kMediaTypeOCIIndex, .digest = Sha256Of("no such blob"), .size = 12};
  got = images::Manifest(ctx_, store(), missing, platforms::Default());
  ASSERT_FALSE(got);
  // The resolver's own failures are of this kind too, so the kind cannot tell where the error came
  // from. The two text checks below rule out both of the resolver's "no result" messages.
  EXPECT_TRUE(got.error().Is(ErrNotFound));
  EXPECT_FALSE(got.error().text().starts_with("no match")) << got.error().text();
  EXPECT_FALSE(got.error().text().starts_with("manifest ")) << got.error().text();
}

// --- configuration and layer digests ------------------------------------------------------

TEST_F(ImageDocumentsTest, RootFSListsDiffIdsOfTheChosenConfig) {
  TestImage arm = Image("arm", "linux", "arm64", {"sha256:arm"});
  // "sha256:base" is listed twice so that the comparison catches a result that was sorted or
  // stripped of duplicates.
  TestImage amd = Image("amd", "linux", "amd64", {"sha256:base", "sha256:top", "sha256:base"});
  Descriptor index = PutIndex({WithPlatform(arm.manifest, P("linux", "arm64")),
                               WithPlatform(amd.manifest, P("linux", "amd64"))});

  // The form that takes a configuration descriptor: no index, manifest or comparer is involved.
  auto ids = images::RootFS(ctx_, store(), amd.config);
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"sha256:base", "sha256:top", "sha256:base"}));

  // From here the record form is used: its target, the index, leads to the amd64 manifest, then to
  // that manifest's configuration, and from there to the same three digests.
  ImageRecord record{.name = "docker.io/library/test:latest", .target = index};
  auto config = images::Config(ctx_, store(), record, platforms::Default());
  ASSERT_OK(config);
  EXPECT_EQ(*config, amd.config);
  ids = images::RootFS(ctx_, store(), record, platforms::Default());
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"sha256:base", "sha256:top", "sha256:base"}));

  // A record whose index has nothing for this platform.
  ImageRecord arm_only{.name = "arm",
                       .target = PutIndex({WithPlatform(arm.manifest, P("linux", "arm64"))})};
  // The failure arises in Manifest and passes through Config and RootFS without added context.
  EXPECT_TRUE(
      FailsWith(images::RootFS(ctx_, store(), arm_only, platforms::Default()), ErrNotFound,
                "no match for platform in manifest " + arm_only.target.digest + ": not found"));
}

TEST_F(ImageDocumentsTest, RootFSEdges) {
  // No "rootfs" at all: no diff IDs and no error.
  auto ids = images::RootFS(ctx_, store(), Put(R"({"os":"linux"})", kMediaTypeOCIConfig));
  ASSERT_OK(ids);
  EXPECT_TRUE(ids->empty());
  // Wrong type inside: the failure names the configuration and the field.
  const Descriptor wrong = Put(R"({"rootfs":{"diff_ids":"x"}})", kMediaTypeOCIConfig);
  // The text up to the second colon is added by RootFS, the rest comes from ParseImage. The prefix
  // is needed because the parser sees bytes and cannot tell which blob they came from.
  EXPECT_TRUE(FailsWith(images::RootFS(ctx_, store(), wrong), ErrInvalidDocument,
                        "image config " + wrong.digest +
                            ": decode image config.rootfs.diff_ids: expected array, got string"));
  // A configuration the store does not hold.
  auto missing = images::RootFS(
      ctx_, store(), Descriptor{.media_type = kMediaTypeOCIConfig, .digest = Sha256Of("gone")});
  ASSERT_FALSE(missing);
  // The read fails before there is anything to parse, so this error comes from the store.
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

// --- platforms an image names ---------------------------------------------------------------

TEST_F(ImageDocumentsTest, PlatformsInWalkOrder) {
  TestImage arm = Image("arm", "", "arm");  // normalised: linux/arm/v7
  TestImage amd = Image("amd", "linux", "amd64");
  // An entry with a platform is not descended into, so its blob need not exist.
  Descriptor phantom{.media_type = kMediaTypeOCIManifest,
                     .digest = Sha256Of("never stored"),
                     .size = 1,
                     .platform = P("Linux", "X86_64")};
  // The same manifest blob twice: the first entry's s390x is taken as written even though the
  // configuration says amd64, and the second, having no platform, is followed down to that
  // configuration.
  Descriptor inner = PutIndex({WithPlatform(amd.manifest, P("linux", "s390x")), amd.manifest});
  // phantom stands at both ends to show that duplicates are kept and that the walk goes on after a
  // skipped descriptor.
  Descriptor index = PutIndex({phantom, arm.manifest, inner, phantom});

  auto got = images::Platforms(ctx_, store(), index);
  ASSERT_OK(got);
  // The walk finishes the inner index before moving on: phantom, then arm through its
  // configuration, then the two inner entries, then phantom again. Platforms read from a
  // configuration are normalised, while those on descriptors keep their spelling.
  EXPECT_EQ(*got, (std::vector<Platform>{P("Linux", "X86_64"),  // as written
                                         P("linux", "arm", "v7"), P("linux", "s390x"),
                                         P("linux", "amd64"), P("Linux", "X86_64")}));

  // A Docker configuration counts too; started at a configuration directly.
  Descriptor docker = Put(R"({"OS":"linux","Architecture":"aarch64"})", kMediaTypeDockerConfig);
  // The starting descriptor is itself a configuration, so the handler reads it at once. The
  // capitalised member names are accepted, and "aarch64" is normalised to arm64.
  got = images::Platforms(ctx_, store(), docker);
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<Platform>{P("linux", "arm64")}));

  // A configuration that does not parse ends the walk.
  Manifest m;
  // "[]" is valid JSON of the wrong shape, so the failure comes from decoding the document. It is
  // returned without the digest prefix that RootFS would add.
  m.config = Put("[]", kMediaTypeDockerConfig);
  EXPECT_TRUE(
      FailsWith(images::Platforms(ctx_, store(), Put(EncodeManifest(m), kMediaTypeDockerManifest)),
                ErrInvalidDocument, "decode image config: expected object, got array"));
}

// --- children of one descriptor -----------------------------------------------------------

TEST_F(ImageDocumentsTest, ChildrenByMediaType) {
  TestImage img = Image("img", "linux", "amd64");
  auto got = Children(ctx_, store(), img.manifest);
  ASSERT_OK(got);
  // Fatal, because the lines below index into the result.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], img.config);  // configuration first, then layers in order
  EXPECT_EQ((*got)[1].digest, "sha256:l1");
  EXPECT_EQ((*got)[2].digest, "sha256:l2");

  Descriptor entry = WithPlatform(img.manifest, P("linux", "amd64"));
  Descriptor index = PutIndex({entry, img.manifest});
  got = Children(ctx_, store(), index);
  ASSERT_OK(got);
  // The whole descriptors are compared, so an entry's platform has to survive being written to the
  // index and read back.
  EXPECT_EQ(*got, (std::vector<Descriptor>{entry, img.manifest}));

  // Leaves are not read: none of these digests is in the store.
  std::vector<std::string> notices;
  SetLogSink([&](const std::string& entry) { notices.push_back(entry); });
  // The digest used here is in no blob, so any attempt to read would fail with not found. Success
  // with an empty list shows that the media type alone settled the matter.
  for (const char* leaf :
       {kMediaTypeOCILayerZstd, kMediaTypeDockerLayerForeignGzip, kMediaTypeCheckpointCRIU,
        kMediaTypeDockerConfig, "application/x-unknown", ""}) {
    auto none =
        Children(ctx_, store(), Descriptor{.media_type = leaf, .digest = Sha256Of("absent")});
    ASSERT_OK(none) << leaf;
    EXPECT_TRUE(none->empty()) << leaf;
  }
  SetLogSink(nullptr);
  // The unknown types are reported at debug level, below what is written.
  EXPECT_TRUE(notices.empty());

  // Index and manifest blobs are read: missing ones fail with the store's error.
  auto missing =
      Children(ctx_, store(),
               Descriptor{.media_type = kMediaTypeDockerManifestList, .digest = Sha256Of("x")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  // Stored under an index type but with an object where the entry array belongs: the blob is
  // found, and decoding is what fails.
  EXPECT_TRUE(FailsWith(Children(ctx_, store(), Put("{\"manifests\":{}}", kMediaTypeOCIIndex)),
                        ErrInvalidDocument, "decode index.manifests: expected array, got object"));
}

TEST_F(ImageDocumentsTest, ChildrenHandlerWalksTheWholeImage) {
  TestImage img = Image("img", "linux", "amd64");
  Descriptor index = PutIndex({WithPlatform(img.manifest, P("linux", "amd64"))});
  std::vector<std::string> seen;
  // Notes each descriptor and returns no children of its own, so the whole descent below comes
  // from ChildrenHandler.
  Handler record = [&](const Context&, const Descriptor& d) -> Result<std::vector<Descriptor>> {
    seen.push_back(d.media_type);
    return std::vector<Descriptor>{};
  };
  // The recorder returns no skip, so the walk goes below the entry even though it carries a
  // platform, unlike the walk in images::Platforms.
  ASSERT_TRUE(Walk(ctx_, Handlers({record, ChildrenHandler(store())}), {index}));
  // Each parent comes before its children, and the configuration before the layers. The layers
  // have no blobs, yet the walk succeeds because they are leaves.
  EXPECT_EQ(seen, (std::vector<std::string>{kMediaTypeOCIIndex, kMediaTypeOCIManifest,
                                            kMediaTypeOCIConfig, kMediaTypeOCILayerGzip,
                                            kMediaTypeDockerLayer}));
}

// A document that reads as a manifest and as an index is refused by every
// reader of documents, whichever way it is reached: as the target, through
// an index, and when its children or platforms are listed.
TEST_F(ImageDocumentsTest, DocumentsOfBothKindsAreRefusedByEveryReader) {
  // Image a lends its configuration and image b its manifest. Both are stored and both are
  // linux/amd64, so a mixed document names real blobs whichever way it is read, and a refusal
  // cannot be blamed on a missing blob or a platform mismatch.
  const TestImage a = Image("two-kinds-a", "linux", "amd64");
  const TestImage b = Image("two-kinds-b", "linux", "amd64");
  // The JSON is put together by hand so that one document can hold the members of both kinds, as
  // well as nulls and unusual letter case.
  const std::string b_entry = R"({"mediaType":")" + std::string(kMediaTypeOCIManifest) +
                              R"(","digest":")" + b.manifest.digest + R"(","size":)" +
                              std::to_string(b.manifest.size) + "}";
  // Serves as the "config" of the manifests and also as the one "layers" entry of an index below.
  const std::string a_config = R"({"mediaType":")" + std::string(kMediaTypeOCIConfig) +
                               R"(","digest":")" + a.config.digest + R"(","size":)" +
                               std::to_string(a.config.size) + "}";
  // The refusals fall into two groups: a document whose own mediaType differs from its
  // descriptor's, even between two index types, and a document holding a member of the other kind.
  // "MANIFESTS" shows that letter case does not hide such a member. An empty object still counts
  // as holding "config", whereas null counts as absent, which is why the last two cases are read
  // normally.
  struct Case {
    std::string name;
    std::string document;
    std::string media_type;  // of the descriptor that names it
    std::string error;       // after the document's kind and digest; "" when it is read
  } cases[] = {
      {"manifest that says it is an index",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
       R"("config":)" +
           a_config + R"(,"layers":[],"manifests":[)" + b_entry + "]}",
       kMediaTypeOCIManifest,
       R"(: its own media type "application/vnd.oci.image.index.v1+json" is not its )"
       R"(descriptor's "application/vnd.oci.image.manifest.v1+json")"},
      {"manifest with manifests",
       R"({"schemaVersion":2,"config":)" + a_config + R"(,"layers":[],"MANIFESTS":[)" + b_entry +
           "]}",
       kMediaTypeOCIManifest, R"(: holds "manifests", the entries of an index)"},
      {"index with layers",
       R"({"schemaVersion":2,"manifests":[)" + b_entry + R"(],"layers":[)" + a_config + "]}",
       kMediaTypeOCIIndex, R"(: holds "layers", a member of a manifest)"},
      {"index with config", R"({"schemaVersion":2,"manifests":[)" + b_entry + R"(],"config":{}})",
       kMediaTypeDockerManifestList, R"(: holds "config", a member of a manifest)"},
      {"Docker manifest list that says it is an OCI index",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
       R"("manifests":[)" +
           b_entry + "]}",
       kMediaTypeDockerManifestList,
       R"(: its own media type "application/vnd.oci.image.index.v1+json" is not its )"
       R"(descriptor's "application/vnd.docker.distribution.manifest.list.v2+json")"},
      {"manifest with null manifests",
       R"({"schemaVersion":2,"config":)" + a_config + R"(,"layers":[],"manifests":null})",
       kMediaTypeOCIManifest, ""},
      {"index with null config and layers",
       R"({"schemaVersion":2,)"
       R"("mediaType":"application/vnd.docker.distribution.manifest.list.v2+json",)"
       R"("manifests":[)" +
           b_entry + R"(],"config":null,"layers":null})",
       kMediaTypeDockerManifestList, ""},
  };
  // Names the platform outright, so this test does not depend on what Default() stands for.
  const platforms::MatchComparerPtr amd64 = platforms::Only(P("linux", "amd64"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The descriptor's type decides whether the document is read as a manifest or as an index, so
    // it is part of each case.
    const Descriptor doc = Put(c.document, c.media_type);
    // The other types in the table are both index types, so a single comparison is enough.
    const std::string kind = c.media_type == kMediaTypeOCIManifest ? "manifest " : "index ";
    const std::string want = kind + doc.digest + c.error;
    // Reached as the target, through an index that names it, and listed.
    const Descriptor through = PutIndex({doc});
    // The expected text is the same for both targets, because the error names the refused document
    // and not the index that led to it.
    for (const Descriptor& target : {doc, through}) {
      auto manifest = images::Manifest(ctx_, store(), target, amd64);
      auto platforms = images::Platforms(ctx_, store(), target);
      if (c.error.empty()) {
        // For the manifest with null "manifests", reached through the index, this includes the
        // check of a's configuration against linux/amd64. The index with nulls leads on to b's
        // manifest, which is accepted in the same way.
        EXPECT_OK(manifest);
        EXPECT_OK(platforms);
        continue;
      }
      EXPECT_TRUE(FailsWith(manifest, ErrInvalidDocument, want));
      EXPECT_TRUE(FailsWith(platforms, ErrInvalidDocument, want));
    }
    // Asked about the document itself, since Children reads one level and would not open it
    // through the outer index.
    auto children = Children(ctx_, store(), doc);
    if (c.error.empty()) {
      EXPECT_OK(children);
    } else {
      EXPECT_TRUE(FailsWith(children, ErrInvalidDocument, want));
    }
  }
}

}  // namespace
}  // namespace ferrobake
