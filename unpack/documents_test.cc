/*
 * Checks the JSON of the image documents in both directions. The encoding tests compare exact
 * bytes, because generated documents are referred to by digest and size. The parsing tests cover
 * key matching, null and missing members, values taken as written, error texts, and the limits on
 * depth and memory. ExampleManifest and ExampleIndex build the records whose texts are
 * kExampleManifest and kExampleIndex, and these pairs are used for writing and for reading. The
 * BadDocCase table and ParseOutcome pin the wording of errors, so a change of wording in
 * DocumentDialect has to be made here as well.
 */
#include "unpack/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "daemon/media_types.h"
#include "testing/address_space_limit.h"

namespace ferrobake {
namespace {

// The encoder copies digests without checking them, so this one and the next need only agree with
// the same digests spelled out inside kExampleManifest.
constexpr char kConfigDigest[] =
    "sha256:b79606fb3afea5bd1609ed40b622142f1c98125abcfe89a76a661b0e8e343910";
constexpr char kLayerDigest[] =
    "sha256:dac1d7cfa95021764849fd102524e141488c5e3a90f861dbb5a12d9ac8584f85";
// The SHA-256 of kExampleManifest below.
constexpr char kManifestDigest[] =
    "sha256:4d553f84ea660cc103264641df18efe55bc1e8edc109a93d4eeec51490f60873";

// A generated manifest for an image with one uncompressed layer, and the
// generated index over it with one tag: the exact bytes that land in the
// content store.
constexpr char kExampleManifest[] =
    R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
    R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json",)"
    R"("digest":"sha256:b79606fb3afea5bd1609ed40b622142f1c98125abcfe89a76a661b0e8e343910",)"
    R"("size":1497},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar",)"
    R"("digest":"sha256:dac1d7cfa95021764849fd102524e141488c5e3a90f861dbb5a12d9ac8584f85",)"
    R"("size":1459200}]})";
// The entry describes kExampleManifest by its digest and its length of 423 bytes. Any change to
// the manifest text therefore needs a new digest and size here, in kManifestDigest and in
// ExampleIndex.
constexpr char kExampleIndex[] =
    R"({"schemaVersion":2,"manifests":[{"mediaType":)"
    R"("application/vnd.docker.distribution.manifest.v2+json",)"
    R"("digest":"sha256:4d553f84ea660cc103264641df18efe55bc1e8edc109a93d4eeec51490f60873",)"
    R"("size":423,"annotations":{"io.containerd.image.name":)"
    R"("docker.io/library/busybox:latest","org.opencontainers.image.ref.name":"latest"},)"
    R"("platform":{"architecture":"amd64","os":"linux"}}]})";

// The record that encodes to kExampleManifest. URLs, annotations and platform stay unset in both
// descriptors, so their keys do not appear in the text.
Manifest ExampleManifest() {
  Manifest m;
  m.schema_version = 2;
  m.media_type = kMediaTypeDockerManifest;
  m.config =
      Descriptor{.media_type = kMediaTypeDockerConfig, .digest = kConfigDigest, .size = 1497};
  m.layers = {
      Descriptor{.media_type = kMediaTypeDockerLayer, .digest = kLayerDigest, .size = 1459200}};
  return m;
}

// The record that encodes to kExampleIndex. Its media_type stays empty, so the text goes from
// "schemaVersion" straight to "manifests".
Index ExampleIndex() {
  Index index;
  index.schema_version = 2;
  // Annotations inserted in reverse order: the map, not the caller, orders them.
  index.manifests = {
      Descriptor{.media_type = kMediaTypeDockerManifest,
                 .digest = kManifestDigest,
                 .size = 423,
                 .annotations = {{"org.opencontainers.image.ref.name", "latest"},
                                 {"io.containerd.image.name", "docker.io/library/busybox:latest"}},
                 .platform = Platform{.architecture = "amd64", .os = "linux"}}};
  return index;
}

// One changed space or a different key order in the manifest would give it another digest, and the
// index entry would no longer refer to it. The size check ties the 423 written in the index to the
// real output.
TEST(EncodeTest, GeneratedManifestAndIndexAreByteExact) {
  std::string manifest = EncodeManifest(ExampleManifest());
  EXPECT_EQ(manifest, kExampleManifest);
  EXPECT_EQ(manifest.size(), 423u);
  EXPECT_EQ(EncodeIndex(ExampleIndex()), kExampleIndex);
}

// With so little set, the rules of the tables show directly: kAlways keeps "size":0, "layers":[]
// and the config object, while kOmitEmpty drops the media types and annotations.
TEST(EncodeTest, EmptyFieldsAreLeftOutAndListsKeepTheirForm) {
  Manifest m;
  m.schema_version = 2;
  m.config.digest = "sha256:c";
  // No media types, URLs, annotations or platform anywhere; an image without
  // layers still lists them as [].
  EXPECT_EQ(EncodeManifest(m),
            R"({"schemaVersion":2,"config":{"digest":"sha256:c","size":0},"layers":[]})");
  // An index over no images has never had an entry: its list is null.
  Index index;
  index.schema_version = 2;
  EXPECT_EQ(EncodeIndex(index), R"({"schemaVersion":2,"manifests":null})");
}

// Fills every field of Index, Descriptor and Platform that can be written, so the expected text
// shows the complete key order of the three tables.
TEST(EncodeTest, EveryOptionalFieldInOrderWithEscaping) {
  Index index;
  index.schema_version = 2;
  index.media_type = kMediaTypeOCIIndex;
  index.annotations = {{"z", "last"}, {"a", "<&>"}};
  index.manifests = {Descriptor{.media_type = kMediaTypeOCIManifest,
                                .digest = "sha256:d",
                                .size = -1,
                                .urls = {"https://example.com/a?b=1&c=2"},
                                .annotations = {{"k", "line\nbreak"}},
                                .platform = Platform{.architecture = "arm64",
                                                     .os = "windows",
                                                     .os_version = "10.0.17763",
                                                     .os_features = {"win32k"},
                                                     .variant = "v8"}}};
  EXPECT_EQ(EncodeIndex(index),
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
            R"("manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
            R"("digest":"sha256:d","size":-1,"urls":["https://example.com/a?b=1\u0026c=2"],)"
            R"("annotations":{"k":"line\nbreak"},"platform":{"architecture":"arm64",)"
            R"("os":"windows","os.version":"10.0.17763","os.features":["win32k"],)"
            R"("variant":"v8"}}],"annotations":{"a":"\u003c\u0026\u003e","z":"last"}})");
  // The encoding reads back into the same record.
  auto parsed = ParseIndex(EncodeIndex(index));
  // Stops the test on failure, because the next line dereferences the result and a failed one
  // holds no record.
  ASSERT_TRUE(parsed) << parsed.error().text();
  // The comparison includes has_config and has_layers. Both are false on each side: the text has
  // no "config" or "layers" member at its root.
  EXPECT_EQ(*parsed, index);
}

// Uses a writer owned by the test, which also shows that WritePlatform leaves it to the caller to
// take the text. The three optional keys are gone, and the two fixed ones hold empty texts.
TEST(EncodeTest, PlatformWithoutOsStillWritesIt) {
  JsonWriter w;
  WritePlatform(w, Platform{});
  EXPECT_EQ(w.Take(), R"({"architecture":"","os":""})");
}

// Comparing whole records against the fixed texts matters here. A pure round trip would also pass
// if a key were misspelled the same way in both directions, because one table serves reading and
// writing.
TEST(ParseTest, ExampleDocumentsReadBack) {
  auto m = ParseManifest(kExampleManifest);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, ExampleManifest());
  auto index = ParseIndex(kExampleIndex);
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_EQ(*index, ExampleIndex());
}

// Upper, lower and mixed case are spread over the keys of an index, its descriptor and its
// platform, then over those of an image. Values keep their case: "X86_64" and "Linux" come back as
// written.
TEST(ParseTest, KeysMatchInAnyLetterCase) {
  auto index = ParseIndex(R"({
    "SCHEMAVERSION": 2,
    "Manifests": [{
      "MediaType": "application/vnd.oci.image.manifest.v1+json",
      "DIGEST": "sha256:abc",
      "Size": 7,
      "URLs": ["u"],
      "Annotations": {"Keep.Case": "v"},
      "PLATFORM": {"Architecture": "X86_64", "OS": "Linux", "OS.Version": "1",
                   "Os.Features": ["f"], "VARIANT": "v2"}
    }],
    "ANNOTATIONS": {"A": "b"}
  })");
  ASSERT_TRUE(index) << index.error().text();
  Index want;
  want.schema_version = 2;
  want.annotations = {{"A", "b"}};  // map keys are data: their case stays
  want.manifests = {Descriptor{.media_type = kMediaTypeOCIManifest,
                               .digest = "sha256:abc",
                               .size = 7,
                               .urls = {"u"},
                               .annotations = {{"Keep.Case", "v"}},
                               .platform = Platform{.architecture = "X86_64",
                                                    .os = "Linux",
                                                    .os_version = "1",
                                                    .os_features = {"f"},
                                                    .variant = "v2"}}};
  EXPECT_EQ(*index, want);

  // Keys such as "workingdir" and "exposedports" have lost all their capitals, while "Diff_IDs"
  // keeps its underscore. Letter case is the one difference allowed; other characters have to
  // match.
  auto image = ParseImage(R"({
    "ARCHITECTURE": "amd64", "Os": "linux", "Author": "me",
    "CONFIG": {"user": "1000:1000", "ENV": ["A=1"], "entrypoint": ["/bin/sh"],
               "CMD": ["-c", "true"], "workingdir": "/w", "labels": {"L": "x"},
               "exposedports": {"80/tcp": {}}, "VOLUMES": {"/data": {}},
               "stopsignal": "SIGTERM"},
    "RootFS": {"TYPE": "layers", "Diff_IDs": ["sha256:1", "sha256:2"]},
    "History": [{"CREATED_BY": "sh", "Empty_Layer": true, "Comment": "c", "AUTHOR": "a"}]
  })");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->architecture, "amd64");
  EXPECT_EQ(image->os, "linux");
  EXPECT_EQ(image->author, "me");
  EXPECT_EQ(image->config, (ImageConfig{.user = "1000:1000",
                                        .exposed_ports = {"80/tcp"},
                                        .env = {"A=1"},
                                        .entrypoint = {"/bin/sh"},
                                        .cmd = {"-c", "true"},
                                        .volumes = {"/data"},
                                        .working_dir = "/w",
                                        .labels = {{"L", "x"}},
                                        .stop_signal = "SIGTERM"}));
  EXPECT_EQ(image->rootfs, (RootFS{.type = "layers", .diff_ids = {"sha256:1", "sha256:2"}}));
  ASSERT_EQ(image->history.size(), 1u);
  // The entry has no "created" key, so the expected record leaves that optional unset too.
  EXPECT_EQ(image->history[0],
            (History{.created_by = "sh", .author = "a", .comment = "c", .empty_layer = true}));
}

// The keys here resemble a field's name without matching it. Such a key is ignored like any
// unknown one, so a miss shows up as an empty field and not as an error.
TEST(ParseTest, KeyMatchingEdges) {
  struct Case {
    const char* doc;
    std::string want_os;
  };
  const Case cases[] = {
      {R"({"OS":"upper"})", "upper"},
      {R"({"oS":"mixed"})", "mixed"},
      // Only ASCII letters fold: U+017F (long s) and U+212A (Kelvin sign),
      // which Unicode folds to "s" and "k", name nothing.
      {"{\"o\xc5\xbf\":\"long-s\"}", ""},
      // Near misses name nothing.
      {R"({"os ":"x"," os":"y","o":"z","oss":"w"})", ""},
      {R"({"os_":"x","o.s":"y"})", ""},
  };
  for (const Case& c : cases) {
    auto image = ParseImage(c.doc);
    // Success is checked before the value, since a key that names nothing must not make the
    // document invalid.
    ASSERT_TRUE(image) << c.doc << ": " << image.error().text();
    EXPECT_EQ(image->os, c.want_os) << c.doc;
  }
  // A Kelvin sign stands for the k of "WorkingDir" and a long s for the s of "User". If the long s
  // were folded, "User" would be named twice and the parse would fail. The literal is split after
  // \xbf because the following "e" is a hexadecimal digit and would become part of the escape.
  auto m = ParseImage(
      "{\"config\":{\"Wor\xe2\x84\xaaingDir\":\"/k\",\"U\xc5\xbf"
      "er\":\"0\",\"User\":\"app\"}}");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->config.working_dir, "");
  EXPECT_EQ(m->config.user, "app");
}

// Unknown keys appear at the root, in the config descriptor and in a layer's platform, with values
// of many types. The "digest" of 5 inside "subject" would be a type error in a real descriptor,
// but nothing below an unknown key is checked.
TEST(ParseTest, UnknownKeysAreIgnoredWhateverTheirValue) {
  auto m = ParseManifest(R"({
    "schemaVersion": 2,
    "subject": {"digest": 5},
    "artifactType": [1, 2],
    "config": {"digest": "sha256:c", "size": 3, "data": "eyJ9", "extra": null},
    "layers": [{"digest": "sha256:l", "size": 4, "platform": {"os": "linux", "x": [{}]}}],
    "futureField": {"deep": [[[{"a": true}]]]}
  })");
  ASSERT_TRUE(m) << m.error().text();
  // Equality with a descriptor that sets only digest and size shows that "data" and "extra" left
  // nothing behind.
  EXPECT_EQ(m->config, (Descriptor{.digest = "sha256:c", .size = 3}));
  ASSERT_EQ(m->layers.size(), 1u);
  EXPECT_EQ(m->layers[0],
            (Descriptor{.digest = "sha256:l", .size = 4, .platform = Platform{.os = "linux"}}));
}

// The manifest inputs in the loop must all give the same record: a null member counts as a missing
// one, and a document that is null as a whole counts as {}.
TEST(ParseTest, MissingAndNullLeaveFieldsEmpty) {
  // A whole document of null, and every field null or missing.
  for (const char* doc : {"null", "{}",
                          R"({"schemaVersion":null,"config":null,)"
                          R"("layers":null,"annotations":null})"}) {
    auto m = ParseManifest(doc);
    ASSERT_TRUE(m) << doc << ": " << m.error().text();
    EXPECT_EQ(*m, Manifest{}) << doc;
  }
  auto index = ParseIndex(R"({"manifests":[{"digest":"sha256:x","size":null,)"
                          R"("platform":null,"urls":null,"annotations":{"a":null}}]})");
  ASSERT_TRUE(index) << index.error().text();
  ASSERT_EQ(index->manifests.size(), 1u);
  // A null value in a map keeps its key, so "a" is present with an empty text. A null size reads
  // as 0.
  EXPECT_EQ(index->manifests[0], (Descriptor{.digest = "sha256:x", .annotations = {{"a", ""}}}));
  // An unset platform differs from a Platform with empty fields: the first is left out when the
  // descriptor is written, the second is written with empty "architecture" and "os".
  EXPECT_FALSE(index->manifests[0].platform.has_value());

  auto image = ParseImage(R"({"created":null,"config":{"Env":["A=1",null]},)"
                          R"("history":[null,{"created":null}]})");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_FALSE(image->created.has_value());
  // A null inside a list keeps its place as an empty element, so the list does not shrink. The
  // same goes for the null entry of "history" below, which reads as a default History, just like
  // the entry whose only key is null.
  EXPECT_EQ(image->config.env, (std::vector<std::string>{"A=1", ""}));
  EXPECT_EQ(image->history, (std::vector<History>{History{}, History{}}));
  // No rootfs at all: no diff IDs, no error.
  EXPECT_TRUE(image->rootfs.diff_ids.empty());
}

// A strange value passes as long as its JSON type is right; judging it is left to the callers of
// the parsers.
TEST(ParseTest, ValuesTakenAsWritten) {
  // Schema versions, media types, digests and the rootfs type are not checked.
  auto m = ParseManifest(R"({"schemaVersion":99,"mediaType":"text/plain",)"
                         R"("config":{"mediaType":"x","digest":"not a digest","size":-5}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->schema_version, 99);
  EXPECT_EQ(m->media_type, "text/plain");
  // The size of -5 is kept, since a size has no limits other than those of int64.
  EXPECT_EQ(m->config, (Descriptor{.media_type = "x", .digest = "not a digest", .size = -5}));
  auto image = ParseImage(R"({"rootfs":{"type":"zfs","diff_ids":[]}})");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->rootfs.type, "zfs");
}

// In UTF-8 the byte e9 opens a three-byte sequence, which the closing quote cuts short. It must
// turn into one U+FFFD, bytes ef bf bd, without swallowing the quote that ends the text; "os"
// being read afterwards shows that it does not.
TEST(ParseTest, InvalidUtf8InTextsReadsAsReplacementCharacter) {
  auto image = ParseImage("{\"author\":\"caf\xe9\",\"os\":\"linux\"}");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->author, "caf\xef\xbf\xbd");
  EXPECT_EQ(image->os, "linux");
  // Outside a string such a byte is still not JSON.
  auto bad = ParseImage("{\"os\":\"linux\"\xe9}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrInvalidDocument));
}

// One malformed document and the error expected for it. The kind selects the parser and thereby
// the root name at the start of the path; ParseOutcome further down uses the same enum. The name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct BadDocCase {
  const char* name;
  enum Kind { kIndex, kManifest, kImage } kind;
  std::string doc;
  std::string want;  // the whole error text, or its start when want_prefix
  // Set for the entries whose message goes on in the JSON parser's own words, which the table does
  // not pin in full.
  bool want_prefix = false;
};

// Carries nothing but the parameter; the documents are parsed in the test body.
class BadDocumentTest : public ::testing::TestWithParam<BadDocCase> {};

// The three parsers return different Result types, so the switch moves the error of whichever ran
// into one optional, and the checks after it are shared.
TEST_P(BadDocumentTest, FailsNamingTheField) {
  const BadDocCase& c = GetParam();
  std::optional<Error> err;
  switch (c.kind) {
    case BadDocCase::kIndex:
      if (auto r = ParseIndex(c.doc); !r) err = r.error();
      break;
    case BadDocCase::kManifest:
      if (auto r = ParseManifest(c.doc); !r) err = r.error();
      break;
    case BadDocCase::kImage:
      if (auto r = ParseImage(c.doc); !r) err = r.error();
      break;
  }
  // A document that parsed by mistake leaves err empty, and the lines below would then read an
  // optional without a value.
  ASSERT_TRUE(err.has_value()) << c.doc;
  EXPECT_TRUE(err->Is(ErrInvalidDocument));
  // Guards the check above: if Is() matched any kind at all, that check would prove nothing.
  EXPECT_FALSE(err->Is(ErrNotFound));
  if (c.want_prefix) {
    EXPECT_TRUE(err->text().starts_with(c.want)) << err->text();
  } else {
    EXPECT_EQ(err->text(), c.want);
  }
}

// The unfinished text of NotJson has 19 characters, so the parser reports column 20, where it
// ends. SizeFraction puts the bad layer second, so the path has to say layers[1]. SizeTooLarge is
// one more than the largest int64, 9223372036854775807, and SizeExponent is whole in value but
// still read as a float. In HistoryCreatedBadDay the text has the right form and only the calendar
// rejects it, as 2023 is no leap year. VariantNamedTwice expects the repeated name to be reported,
// not the wrong type of the 5.
INSTANTIATE_TEST_SUITE_P(
    Table, BadDocumentTest,
    ::testing::Values(
        BadDocCase{"NotJson", BadDocCase::kManifest, R"({"schemaVersion":2,)",
                   "decode manifest: invalid JSON: parse error at line 1, column 20", true},
        BadDocCase{"EmptyText", BadDocCase::kIndex, "", "decode index: invalid JSON: ", true},
        BadDocCase{"TrailingGarbage", BadDocCase::kImage, "{} {}",
                   "decode image config: invalid JSON: ", true},
        BadDocCase{"TopLevelArray", BadDocCase::kIndex, "[]",
                   "decode index: expected object, got array"},
        BadDocCase{"TopLevelString", BadDocCase::kImage, R"("x")",
                   "decode image config: expected object, got string"},
        BadDocCase{"SchemaVersionString", BadDocCase::kManifest, R"({"schemaVersion":"2"})",
                   "decode manifest.schemaVersion: expected integer, got string"},
        BadDocCase{"SizeFraction", BadDocCase::kManifest, R"({"layers":[{},{"size":1.5}]})",
                   "decode manifest.layers[1].size: expected integer, got number 1.5"},
        BadDocCase{"SizeExponent", BadDocCase::kManifest, R"({"config":{"size":1e3}})",
                   "decode manifest.config.size: expected integer, got number 1000.0"},
        BadDocCase{"SizeTooLarge", BadDocCase::kIndex,
                   R"({"manifests":[{"size":9223372036854775808}]})",
                   "decode index.manifests[0].size: integer out of range: 9223372036854775808"},
        BadDocCase{"SizeBoolean", BadDocCase::kIndex, R"({"manifests":[{"size":true}]})",
                   "decode index.manifests[0].size: expected integer, got boolean"},
        BadDocCase{"LayersObject", BadDocCase::kManifest, R"({"layers":{}})",
                   "decode manifest.layers: expected array, got object"},
        BadDocCase{"ConfigArray", BadDocCase::kManifest, R"({"config":[]})",
                   "decode manifest.config: expected object, got array"},
        BadDocCase{"DescriptorString", BadDocCase::kIndex, R"({"manifests":["sha256:x"]})",
                   "decode index.manifests[0]: expected object, got string"},
        BadDocCase{"DigestNumber", BadDocCase::kIndex, R"({"manifests":[{"digest":1}]})",
                   "decode index.manifests[0].digest: expected string, got number"},
        BadDocCase{"PlatformOsNumber", BadDocCase::kIndex,
                   R"({"manifests":[{"platform":{"os":1}}]})",
                   "decode index.manifests[0].platform.os: expected string, got number"},
        BadDocCase{"OsFeaturesString", BadDocCase::kIndex,
                   R"({"manifests":[{"platform":{"os.features":"x"}}]})",
                   "decode index.manifests[0].platform.os.features: expected array, got string"},
        BadDocCase{"UrlNumber", BadDocCase::kIndex, R"({"manifests":[{"urls":["a",2]}]})",
                   "decode index.manifests[0].urls[1]: expected string, got number"},
        BadDocCase{"AnnotationNumber", BadDocCase::kIndex, R"({"annotations":{"a":1}})",
                   "decode index.annotations.a: expected string, got number"},
        BadDocCase{"AnnotationsArray", BadDocCase::kManifest, R"({"annotations":["a"]})",
                   "decode manifest.annotations: expected object, got array"},
        BadDocCase{"EnvString", BadDocCase::kImage, R"({"config":{"Env":"PATH=/bin"}})",
                   "decode image config.config.Env: expected array, got string"},
        BadDocCase{"CmdNumbers", BadDocCase::kImage, R"({"config":{"Cmd":[1]}})",
                   "decode image config.config.Cmd[0]: expected string, got number"},
        BadDocCase{"UserNumber", BadDocCase::kImage, R"({"config":{"User":0}})",
                   "decode image config.config.User: expected string, got number"},
        BadDocCase{"ExposedPortTrue", BadDocCase::kImage,
                   R"({"config":{"ExposedPorts":{"80/tcp":true}}})",
                   "decode image config.config.ExposedPorts.80/tcp: expected object, got boolean"},
        BadDocCase{"VolumesList", BadDocCase::kImage, R"({"config":{"Volumes":["/v"]}})",
                   "decode image config.config.Volumes: expected object, got array"},
        BadDocCase{"DiffIdsObject", BadDocCase::kImage, R"({"rootfs":{"diff_ids":{}}})",
                   "decode image config.rootfs.diff_ids: expected array, got object"},
        BadDocCase{"RootfsString", BadDocCase::kImage, R"({"rootfs":"layers"})",
                   "decode image config.rootfs: expected object, got string"},
        BadDocCase{"EmptyLayerString", BadDocCase::kImage,
                   R"({"history":[{},{"empty_layer":"yes"}]})",
                   "decode image config.history[1].empty_layer: expected boolean, got string"},
        BadDocCase{"CreatedNotTime", BadDocCase::kImage, R"({"created":"yesterday"})",
                   R"(decode image config.created: invalid RFC 3339 time "yesterday")"},
        BadDocCase{"CreatedNumber", BadDocCase::kImage, R"({"created":1700000000})",
                   "decode image config.created: expected RFC 3339 time text, got number"},
        BadDocCase{"HistoryCreatedBadDay", BadDocCase::kImage,
                   R"({"history":[{"created":"2023-02-29T00:00:00Z"}]})",
                   "decode image config.history[0].created: invalid RFC 3339 time "
                   R"("2023-02-29T00:00:00Z")"},
        // The last of several case variants is the one decoded, and checked.
        BadDocCase{"VariantNamedTwice", BadDocCase::kImage, R"({"os":"linux","OS":5})",
                   R"(decode image config.os: the field is named twice ("os" and "OS"))"}),
    [](const ::testing::TestParamInfo<BadDocCase>& info) { return info.param.name; });

TEST(ParseTest, NestingDepthIsBounded) {
  // The object around the arrays counts as a level too, so nested(999) reaches exactly the 1000
  // allowed and nested(1000) is one too deep. The arrays sit under "x", a key no field has, so the
  // limit is seen to hold for skipped members as well.
  auto nested = [](int depth) {
    return R"({"os":"linux","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // Deep enough for anything an image needs, including unknown keys.
  auto ok = ParseImage(nested(1000 - 1));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->os, "linux");
  // Brackets inside texts do not count.
  ok = ParseImage(R"({"author":")" + std::string(20000, '[') + R"(\"{"})");
  ASSERT_TRUE(ok) << ok.error().text();
  // 20000 brackets, then the escaped quote, which reads as one character, and the brace: 20002.
  // The escaped quote also checks that the text is not taken to end there.
  EXPECT_EQ(ok->author.size(), 20002u);
  // A hostile document fails cleanly instead of exhausting the stack.
  for (int depth : {1000, 1000000}) {
    // One level too many and a million levels must give the same message, so the error does not
    // depend on how far the nesting goes on.
    auto bad = ParseImage(nested(depth));
    ASSERT_FALSE(bad) << depth;
    EXPECT_TRUE(bad.error().Is(ErrInvalidDocument));
    EXPECT_EQ(bad.error().text(),
              "decode image config: invalid JSON: nested deeper than 1000 levels");
  }
}

// The text of the error reading json as the given kind of document, or "ok".
std::string ParseOutcome(BadDocCase::Kind kind, const std::string& json) {
  // Errors from these parsers start with "decode ", so none of them can be confused with the "ok"
  // returned at the end.
  switch (kind) {
    case BadDocCase::kIndex:
      if (auto r = ParseIndex(json); !r) return r.error().text();
      break;
    case BadDocCase::kManifest:
      if (auto r = ParseManifest(json); !r) return r.error().text();
      break;
    case BadDocCase::kImage:
      if (auto r = ParseImage(json); !r) return r.error().text();
      break;
  }
  return "ok";
}

// The deep value sits under unknown keys and also in "annotations" and "comment", which are known
// fields. An array would be the wrong type for both of these, yet the expected error is the one
// about depth. That error names only the root, wherever the nesting occurs.
TEST(ParseTest, EveryKindBoundsDepthWhereverItIs) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    BadDocCase::Kind kind;
    std::string json;
    std::string want;
  } cases[] = {
      {BadDocCase::kIndex, R"({"x":)" + deep + "}",
       "decode index: invalid JSON: nested deeper than 1000 levels"},
      {BadDocCase::kIndex, R"({"manifests":[{"annotations":)" + deep + "}]}",
       "decode index: invalid JSON: nested deeper than 1000 levels"},
      {BadDocCase::kManifest, R"({"layers":[{"x":)" + deep + "}]}",
       "decode manifest: invalid JSON: nested deeper than 1000 levels"},
      {BadDocCase::kImage, R"({"history":[{"comment":)" + deep + "}]}",
       "decode image config: invalid JSON: nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    // Each input is more than 10000 characters long, so only its start is printed on failure.
    EXPECT_EQ(ParseOutcome(c.kind, c.json), c.want) << c.json.substr(0, 40);
  }
}

// Two members naming one field: readers that take the first, the last or the
// exactly spelled one would each run another image, so none is chosen.
TEST(ParseTest, FieldsNamedTwiceAreRefused) {
  struct Case {
    BadDocCase::Kind doc;
    std::string text;
    std::string want;
  };
  // The repeats are exact copies or case variants, at the root, in nested objects and in list
  // entries. The message quotes the first two spellings met: with "User", "user" and "User" it is
  // the first pair. A null counts as naming the field, as "Entrypoint" shows, and so does an empty
  // list. "Labels" is a map whose keys are data, so its message speaks of a key and not of a
  // field.
  const Case cases[] = {
      {BadDocCase::kImage, R"({"config":{"User":"app","user":"0","User":"app"}})",
       R"(decode image config.config.User: the field is named twice ("User" and "user"))"},
      {BadDocCase::kImage, R"({"config":{"User":"app","User":"app"}})",
       R"(decode image config.config.User: the field is named twice ("User" and "User"))"},
      {BadDocCase::kImage, R"({"config":{"Cmd":["a"],"cmd":["b"]}})",
       R"(decode image config.config.Cmd: the field is named twice ("Cmd" and "cmd"))"},
      {BadDocCase::kImage, R"({"config":{"Entrypoint":null,"ENTRYPOINT":["/evil"]}})",
       R"(decode image config.config.Entrypoint: the field is named twice ("Entrypoint" and "ENTRYPOINT"))"},
      {BadDocCase::kImage, R"({"config":{"Env":["A=1"],"env":["LD_PRELOAD=/evil.so"]}})",
       R"(decode image config.config.Env: the field is named twice ("Env" and "env"))"},
      {BadDocCase::kImage, R"({"config":{"WorkingDir":"/a"},"Config":{"WorkingDir":"/b"}})",
       R"(decode image config.config: the field is named twice ("config" and "Config"))"},
      {BadDocCase::kImage, R"({"rootfs":{"diff_ids":[],"DIFF_IDS":["sha256:1"]}})",
       R"(decode image config.rootfs.diff_ids: the field is named twice ("diff_ids" and "DIFF_IDS"))"},
      {BadDocCase::kImage, R"({"config":{"Labels":{"a":"1","b":"2","a":"3"}}})",
       R"(decode image config.config.Labels.a: the key "a" appears twice)"},
      {BadDocCase::kManifest, R"({"layers":[],"config":{},"Layers":[{"digest":"sha256:x"}]})",
       R"(decode manifest.layers: the field is named twice ("layers" and "Layers"))"},
      {BadDocCase::kManifest, R"({"layers":[{"digest":"a","size":1,"Digest":"b"}]})",
       R"(decode manifest.layers[0].digest: the field is named twice ("digest" and "Digest"))"},
      {BadDocCase::kIndex, R"({"manifests":[],"manifests":[{"digest":"sha256:x"}]})",
       R"(decode index.manifests: the field is named twice ("manifests" and "manifests"))"},
      {BadDocCase::kIndex, R"({"manifests":[{"platform":{"os":"linux","OS":"windows"}}]})",
       R"(decode index.manifests[0].platform.os: the field is named twice ("os" and "OS"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseOutcome(c.doc, c.text), c.want) << c.text;
  }
  // Members that name no field are not judged, however often they repeat.
  auto image = ParseImage(R"({"Hostname":"","Hostname":"x","config":{"User":"app"}})");
  ASSERT_TRUE(image) << image.error().text();
  // The repeated "Hostname" has not stopped the reader from taking the field that follows it.
  EXPECT_EQ(image->config.user, "app");
}

// Limits the address space while parsing, with the filler at the root, in a list entry and in a
// nested object. Skipping a member must therefore be cheap at each of these places, not just at
// the top. The second half turns to memory taken by what the record keeps.
TEST(ParseTest, MemoryFollowsWhatIsKept) {
  // 10 MB of empty arrays and objects in a member no record names: parsed
  // whole, they took about 400 MB.
  std::string filler = "[";
  while (filler.size() < (10u << 20)) filler += "[],{},[[]],";
  // The repeated piece ends in a comma, so one more element is needed before the bracket to keep
  // the array valid JSON.
  filler += "0]";
  // The parser holds a run of brackets between two texts or numbers, here
  // the whole filler; everything else it takes stays small.
  constexpr size_t kBound = size_t{48} << 20;
  // In this and the next two documents the wanted field comes after the filler, so a reader that
  // gave up on the way could not return it.
  const std::string index = R"({"x":)" + filler + R"(,"schemaVersion":2})";
  const std::string manifest = R"({"layers":[{"x":)" + filler + R"(,"size":3}]})";
  const std::string image = R"({"config":{"x":)" + filler + R"(,"User":"app"}})";
  // The documents are built before the call, so the function passed in does nothing but parse. It
  // returns true only when the parse succeeded and the field behind the filler has its value.
  EXPECT_TRUE(::ferrobake::testing::WithinAddressSpace(kBound, [&] {
    auto r = ParseIndex(index);
    return r && r->schema_version == 2;
  }));
  EXPECT_TRUE(::ferrobake::testing::WithinAddressSpace(kBound, [&] {
    auto r = ParseManifest(manifest);
    return r && r->layers.size() == 1 && r->layers[0].size == 3;
  }));
  EXPECT_TRUE(::ferrobake::testing::WithinAddressSpace(kBound, [&] {
    auto r = ParseImage(image);
    return r && r->config.user == "app";
  }));
  // What a document keeps is bounded too: a million empty descriptors.
  std::string many = R"({"manifests":[)";
  // The text comes to about 3 MB, at three characters an entry. It is the records built from it
  // that pass the 16 MiB, so a limit on the size of the input alone would not catch this.
  for (int i = 0; i < 1000000; ++i) many += "{},";
  many += "{}]}";
  // The entry at which the allowance runs out is not pinned: the pattern takes any index there, so
  // a change in the size of a descriptor does not break the test.
  EXPECT_THAT(
      ParseOutcome(BadDocCase::kIndex, many),
      ::testing::MatchesRegex(
          R"(decode index\.manifests\[[0-9]+\]: fields take more than the 16 MiB allowed)"));
}

// Here the damaged text is the only member and ends right before the closing brace.
TEST(ParseTest, InvalidUtf8ReadsAsReplacement) {
  // Bytes that are not UTF-8 are read as U+FFFD, not refused.
  auto image = ParseImage("{\"author\":\"caf\xe9\"}");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->author, "caf\xef\xbf\xbd");
}

// Sends times through the DocumentTime leaf at the root and inside a history entry, one with a
// fraction and one with an offset.
TEST(ParseTest, CreatedTimesAreRead) {
  auto image = ParseImage(R"({"created":"2023-11-14T22:13:20.25Z",)"
                          R"("history":[{"created":"2023-11-14T23:13:20+01:00"}]})");
  ASSERT_TRUE(image) << image.error().text();
  // The fraction .25 is 2 * 100000000 + 5 * 10000000 nanoseconds. An unset optional would compare
  // unequal, so this also checks that the time is present.
  EXPECT_EQ(image->created, (DocumentTime{1700000000, 250000000}));
  ASSERT_EQ(image->history.size(), 1u);
  // 23:13:20 at +01:00 less 3600 seconds is 22:13:20Z, the same second as the image's own time.
  EXPECT_EQ(image->history[0].created, (DocumentTime{1700000000, 0}));
}

}  // namespace
}  // namespace ferrobake
