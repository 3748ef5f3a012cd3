// The built tool on archives whose documents are hostile in shape or size:
// nested past the depth bound in a member the tool ignores, larger than a
// document may be, or large enough that an allocation fails.  Each must end
// with exit status 1, one failure line that says what was wrong, and no
// lease or mount left behind; a large document that is allowed is read with
// memory that follows what is kept.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "import/image_store.h"
#include "testing/daemon_test_util.h"
#include "testing/private_daemon.h"
#include "testing/sample_archives.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"
#include "testing/wrapped_run.h"

namespace ferrobake::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using ::testing::IsEmpty;
using ::testing::MatchesRegex;

std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// About size bytes of empty arrays and objects, as one JSON array.
std::string Filler(size_t size) {
  std::string s = "[";
  while (s.size() < size) s += "[],{},[[]],";
  return s + "0]";
}

// A one-layer image; extra is spliced into a document as an ignored member.
struct HostileImage {
  ImageArchive image;
  HostileImage() { image.AddLayer(TarBuilder().File("etc/hostname", "hostile\n").Build()); }

  // Docker save form; extra goes into the image's manifest.json entry.
  std::string Docker(const std::string& tag, const std::string& extra) const {
    const std::string manifest = R"([{"Config":"config.json","RepoTags":[")" + tag +
                                 R"("],"Layers":["layer.tar"],"Ignored":)" + extra + "}]";
    return TarBuilder()
        .File("config.json", image.ConfigBytes())
        .File("layer.tar", image.LayerBlobs()[0])
        .File("manifest.json", manifest)
        .Build();
  }

  // OCI layout; extra goes into oci-layout, index.json or the manifest.
  std::string Oci(const std::string& ref, const std::string& layout_extra,
                  const std::string& index_extra, const std::string& manifest_extra = "") const {
    std::string manifest = image.OciManifest();
    if (!manifest_extra.empty()) {
      manifest.pop_back();  // the closing brace
      manifest += R"(,"ignored":)" + manifest_extra + "}";
    }
    const std::string index =
        R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
        R"("digest":")" +
        Sha256Digest(manifest) + R"(","size":)" + std::to_string(manifest.size()) +
        R"(,"annotations":{"org.opencontainers.image.ref.name":")" + ref +
        R"("},"platform":{"architecture":"amd64","os":"linux"}}],"ignored":)" + index_extra + "}";
    auto blob = [](const std::string& bytes) {
      return "blobs/sha256/" + Sha256Digest(bytes).substr(7);
    };
    TarBuilder tar;
    tar.File("oci-layout", R"({"imageLayoutVersion":"1.0.0","ignored":)" + layout_extra + "}")
        .File("index.json", index)
        .File(blob(manifest), manifest)
        .File(blob(image.ConfigBytes()), image.ConfigBytes());
    for (const std::string& layer : image.LayerBlobs()) tar.File(blob(layer), layer);
    return tar.Build();
  }
};

struct HostileCase {
  const char* name;
  std::string archive;
  std::vector<std::string> env;
  // The failure line's message, as a regular expression; empty: success.
  std::string failure;
};

TEST(HostileDocumentsTest, FailCleanlyOrSucceedWithBoundedMemory) {
  const HostileImage h;
  const std::string deep = Nested(50000);
  const std::string small = "0";
  const std::string nine_mb = Filler(9 << 20);
  const std::string six_mb = Filler(6 << 20);
  const HostileCase cases[] = {
      // Nested past the bound in a member the tool ignores: these crashed the
      // tool on its stack and left the import lease for a day.
      {"ManifestJsonDeep",
       h.Docker("hostile-a:1", deep),
       {},
       R"(untar manifest "manifest\.json": invalid JSON: nested deeper than 1000 levels)"},
      {"OciLayoutDeep",
       h.Oci("hostile-b:1", deep, small),
       {},
       R"(untar oci layout "oci-layout": invalid JSON: nested deeper than 1000 levels)"},
      // Larger than a document may be: refused before it is read whole.
      {"ManifestJsonTooLarge",
       h.Docker("hostile-c:1", nine_mb),
       {},
       R"(untar manifest "manifest\.json": file of [0-9]+ bytes is larger than the 8 MiB allowed)"},
      // Named by its archive entry, before the import walks it.
      {"IndexJsonTooLarge",
       h.Oci("hostile-d:1", small, nine_mb),
       {},
       R"("index\.json" of [0-9]+ bytes is larger than the 8 MiB a document may take)"},
      // A manifest named by its digest and kind.
      {"ManifestTooLarge",
       h.Oci("hostile-g:1", small, small, nine_mb),
       {},
       R"(blob sha256:[0-9a-f]{64} \(application/vnd\.oci\.image\.manifest\.v1\+json\) of )"
       R"([0-9]+ bytes is larger than the 8 MiB a document may take)"},
      // A configuration that keeps too much is named by its digest and field.
      {"ConfigKeepsTooMuch",
       [] {
         nlohmann::json config = {{"architecture", "amd64"}, {"os", "linux"}};
         for (int i = 0; i < 400000; ++i) {
           config["config"]["Env"].push_back("V" + std::to_string(i) + "=x");
         }
         return ImageArchive(config)
             .AddLayer(TarBuilder().File("etc/hostname", "hostile\n").Build())
             .Oci("hostile-h:1");
       }(),
       {},
       R"(failed to resolve rootfs: image config sha256:[0-9a-f]{64}: )"
       R"(decode image config\.config\.Env\[[0-9]+\]: fields take more than the 16 MiB allowed)"},
      // An allocation that fails inside the import ends the run through the
      // failure path, lease deleted, instead of aborting the tool.
      {"AllocationFails",
       h.Docker("hostile-e:1", six_mb),
       {"LD_PRELOAD=" FERROBAKE_REFUSE_NEW_LIB, "FERROBAKE_REFUSE_NEW_BYTES=4194304"},
       "import: out of memory"},
      // Two members naming one field: readers that take the first, the last
      // or the exact spelling would each import another image, so the tool
      // refuses the document (the extra text closes the ignored member and
      // names the field again).
      {"DockerConfigNamedTwice",
       h.Docker("hostile-i:1", R"(0,"config":"other.json")"),
       {},
       R"(untar manifest "manifest\.json": manifest\[0\]\.Config: the field is named twice )"
       R"(\("Config" and "config"\))"},
      {"IndexManifestsNamedTwice",
       h.Oci("hostile-j:1", small, R"(0,"Manifests":[])"),
       {},
       R"(decode index\.manifests: the field is named twice \("manifests" and "Manifests"\))"},
      {"ManifestLayersNamedTwice",
       h.Oci("hostile-k:1", small, small, R"(0,"LAYERS":[])"),
       {},
       R"(decode manifest\.layers: the field is named twice \("layers" and "LAYERS"\))"},
      // Allowed, and read with little memory: the ignored member is skipped.
      {"LargeButAllowed", h.Oci("hostile-f:1", six_mb, six_mb), {}, ""},
  };
  const std::string dir = MakeTempDir();
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (kAddressSanitizer && !c.env.empty()) {
      // The sanitizer's allocator must come first in the library list and
      // refuses to run behind a preloaded one.
      std::printf("[ skipped ] %s: a preloaded allocator cannot run under the address sanitizer\n",
                  c.name);
      continue;
    }
    const std::string archive = dir + "/" + c.name + ".tar";
    WriteFileOrDie(archive, c.archive);
    WrappedRun run(archive, dir + "/" + c.name + "-out", {.env = c.env});
    ASSERT_TRUE(run.started());
    RunResult result = run.Finish();
    std::printf("[ figures ] %s: exit %d after %lld ms\n", c.name, result.status,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(result.wall).count()));
    if (c.failure.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
    } else {
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_THAT(result.err, MatchesRegex("(.*\n)?[0-9/]{10} [0-9:]{8} " + c.failure + "\n"));
    }
    ExpectNothingLeft(run);
    EXPECT_THAT(LeaseIDs(), IsEmpty()) << "every lease of the run must be deleted";
  }
}

// An OCI layout of image a (one layer), its documents edited by the case
// before they are stored; the index names a's manifest as "lying:<case>".
struct LyingLayout {
  nlohmann::ordered_json manifest;
  std::string layer;
  std::vector<std::string> blobs;  // besides the manifest
  int64_t entry_size_delta = 0;
  bool zero_entry_size = false;

  static nlohmann::ordered_json Desc(const std::string& media_type, const std::string& blob) {
    return {{"mediaType", media_type}, {"digest", Sha256Digest(blob)}, {"size", blob.size()}};
  }

  // Adds an image of its own and returns its manifest's descriptor.
  nlohmann::ordered_json AddImage(const std::string& tag, bool gzip_layer = false) {
    ImageArchive image;
    image.AddLayer(TarBuilder().File("etc/" + tag, tag + "\n").Build(), gzip_layer);
    blobs.push_back(image.ConfigBytes());
    blobs.push_back(image.LayerBlobs()[0]);
    blobs.push_back(image.OciManifest());
    if (layer.empty()) layer = image.LayerBlobs()[0];
    return Desc("application/vnd.oci.image.manifest.v1+json", image.OciManifest());
  }

  explicit LyingLayout(const std::string& tag, bool gzip_layer = false) {
    AddImage(tag, gzip_layer);
    manifest = nlohmann::ordered_json::parse(blobs.back());
    blobs.pop_back();
  }

  std::string ManifestBytes() const { return manifest.dump(); }

  std::string Archive(const std::string& name) const {
    const std::string m = ManifestBytes();
    nlohmann::ordered_json entry = Desc("application/vnd.oci.image.manifest.v1+json", m);
    entry["size"] = zero_entry_size ? 0 : static_cast<int64_t>(m.size()) + entry_size_delta;
    entry["annotations"] = {{"org.opencontainers.image.ref.name", name}};
    const nlohmann::ordered_json index = {{"schemaVersion", 2},
                                          {"mediaType", "application/vnd.oci.image.index.v1+json"},
                                          {"manifests", {entry}}};
    TarBuilder tar;
    tar.File("oci-layout", R"({"imageLayoutVersion":"1.0.0"})").File("index.json", index.dump());
    std::vector<std::string> all = blobs;
    all.push_back(m);
    for (const std::string& blob : all)
      tar.File("blobs/sha256/" + Sha256Digest(blob).substr(7), blob);
    return tar.Build();
  }
};

// Documents that lie about the blobs they name or about their own kind, and
// a layer whose media type hides its compression: the run ends with exit
// status 1 and one line that names the document and the lie, and records no
// image.
TEST(HostileDocumentsTest, DocumentsThatLieEndWithOneLineAndNoImage) {
  struct Case {
    const char* name;
    std::function<void(LyingLayout&)> edit;
    bool gzip_layer = false;
    // The failure line's message, with {M} for the manifest's digest, {MS}
    // for its size and {L} for the layer's digest.
    std::string failure;
  } cases[] = {
      {"manifest-also-index",
       [](LyingLayout& l) {
         l.manifest["mediaType"] = "application/vnd.oci.image.index.v1+json";
         l.manifest["manifests"] = {l.AddImage("hidden-b")};
       },
       false,
       R"(manifest {M}: its own media type "application/vnd.oci.image.index.v1+json" is not )"
       R"(its descriptor's "application/vnd.oci.image.manifest.v1+json")"},
      {"layer-one-byte-short",
       [](LyingLayout& l) {
         l.manifest["layers"][0]["size"] = static_cast<int64_t>(l.layer.size()) - 1;
       },
       false, "manifest {M} layers[0]: size {LS-1}, but blob {L} has {LS} bytes"},
      {"index-entry-of-size-0", [](LyingLayout& l) { l.zero_entry_size = true; }, false,
       "index.json manifests[0]: size 0, but blob {M} has {MS} bytes"},
      {"gzip-layer-typed-plain",
       [](LyingLayout& l) {
         l.manifest["layers"][0]["mediaType"] = "application/vnd.oci.image.layer.v1.tar";
       },
       true,
       "layer 1 is gzip-compressed but its media type says uncompressed (blob {L}, "
       "application/vnd.oci.image.layer.v1.tar)"},
  };
  const std::string dir = MakeTempDir();
  auto client = ConnectPrivate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LyingLayout l(std::string("lying-") + c.name, c.gzip_layer);
    c.edit(l);
    const std::string name = std::string("lying:") + c.name;
    const std::string archive = dir + "/" + c.name + ".tar";
    WriteFileOrDie(archive, l.Archive(name));
    std::string failure = c.failure;
    const std::string m = l.ManifestBytes();
    const std::vector<std::pair<std::string, std::string>> values = {
        {"{MS}", std::to_string(m.size())},
        {"{M}", Sha256Digest(m)},
        {"{LS-1}", std::to_string(l.layer.size() - 1)},
        {"{LS}", std::to_string(l.layer.size())},
        {"{L}", Sha256Digest(l.layer)}};
    for (const auto& [key, value] : values) {
      for (size_t at; (at = failure.find(key)) != std::string::npos;) {
        failure.replace(at, key.size(), value);
      }
    }

    WrappedRun run(archive, dir + "/" + c.name + "-out");
    ASSERT_TRUE(run.started());
    RunResult result = run.Finish();
    EXPECT_EQ(result.status, 1) << result.err;
    if (c.gzip_layer) {
      // Found in the unpack, after the import's line and the clean-up notice
      // of the failed extraction.
      EXPECT_TRUE(result.err.ends_with(" " + failure + "\n")) << result.err;
    } else {
      // Refused in the import: one line, and no record names the image.
      EXPECT_THAT(LogMessages(result.err), ::testing::ElementsAre("Opening " + archive, failure));
      auto record = ImageStore(*client).Get(DefaultNs(), name);
      EXPECT_FALSE(record) << "an image record was made for " << name;
    }
    ExpectNothingLeft(run);
    EXPECT_THAT(LeaseIDs(), IsEmpty()) << "every lease of the run must be deleted";
  }
}

}  // namespace
}  // namespace ferrobake::testing
