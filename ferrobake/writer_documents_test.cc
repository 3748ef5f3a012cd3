// Documents laid out as the common image writers lay them out, end to end
// with the built binary: each fixture is an archive whose configuration,
// manifests and indexes keep the member order of the writer it stands for,
// with the members that writer adds and the tool never uses (an engine's
// "Hostname" before "User", an import's "comment" before "config", a
// daemonless builder's "parent" before "rootfs", OCI "artifactType",
// "subject" and "annotations" before "manifests" and "config").  The layer
// is the probe layer (testing/process_probe.h), whose command prints what
// the process got from runc.
//
// What the bundle must run is taken from the fixture's configuration by a
// full parse with nlohmann's DOM, never by the tool's own reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/process_probe.h"
#include "testing/sample_archives.h"
#include "testing/tool_output.h"
#include "testing/tool_runner.h"
#include "testing/wrapped_run.h"

namespace ferrobake::testing {
namespace {

using ::testing::ElementsAre;

// --- the fixtures ----------------------------------------------------------------

// One document of a fixture: for the OCI layout a blob (or "index.json"),
// for the Docker form "config" or "manifest.json".  Its text may name
// earlier documents' digests, sizes and hex digests as {{name.digest}},
// {{name.size}} and {{name.hex}}; {{layer...}} and {{diff_id}} name the
// layer, {{script}} the probe script (ProbeScript()) as a JSON text.
struct Document {
  const char* name;
  const char* text;
};

struct WriterCase {
  const char* test_name;
  bool docker;  // the Docker save form, else the OCI image layout
  bool gzip;    // the layer stored gzip-compressed
  std::vector<Document> documents;
  const char* image;  // the image name the progress line gives
};

// Docker-form documents not read for the run configuration, as an engine's
// save writes them beside each layer.
constexpr char kLegacyLayerJson[] =
    R"({"id":"{{layer.hex}}","created":"2024-01-01T00:00:00Z","container_config":)"
    R"({"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":false,)"
    R"("AttachStderr":false,"Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":null,)"
    R"("Cmd":null,"Image":"","Volumes":null,"WorkingDir":"","Entrypoint":null,"OnBuild":null,)"
    R"("Labels":null},"os":"linux"})";

const WriterCase kCases[] = {
    // An engine's classic builder (FROM scratch, COPY, USER, ENV, WORKDIR,
    // ENTRYPOINT, CMD), saved: the keys of the image sorted, the run
    // configuration in the engine's own field order, and container_config
    // holding the last step's container, whose User and Cmd are not the
    // image's.
    {"EngineClassicBuilder",
     true,
     false,
     {{"config",
       R"({"architecture":"amd64","config":{"Hostname":"","Domainname":"","User":"app",)"
       R"("AttachStdin":false,"AttachStdout":false,"AttachStderr":false,"Tty":false,)"
       R"("OpenStdin":false,"StdinOnce":false,"Env":["PATH=/usr/local/sbin:/usr/local/bin:)"
       R"(/usr/sbin:/usr/bin:/sbin:/bin","GREETING=classic builder"],"Cmd":["classic",)"
       R"("two words"],"Image":)"
       R"("sha256:0d8f7e1b0c6a4e2f9a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d3e5f7a9b1c3d5e7f",)"
       R"("Volumes":null,"WorkingDir":"/home/app","Entrypoint":["/bin/sh","-c",{{script}}],)"
       R"("OnBuild":null,"Labels":null},"container":)"
       R"("8a3ec05f8ad6f7d2b0a1d5c31b8d2b6a1a5e3c0d9b2f4e6a8c1d3e5f7a9b0c2d",)"
       R"("container_config":{"Hostname":"8a3ec05f8ad6","Domainname":"","User":"",)"
       R"("AttachStdin":false,"AttachStdout":false,"AttachStderr":false,"Tty":false,)"
       R"("OpenStdin":false,"StdinOnce":false,"Env":["PATH=/usr/local/sbin:/usr/local/bin:)"
       R"(/usr/sbin:/usr/bin:/sbin:/bin"],"Cmd":["/bin/sh","-c","#(nop) ",)"
       R"("CMD [\"classic\" \"two words\"]"],)"
       R"("Image":"sha256:0d8f7e1b0c6a4e2f9a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d3e5f7a9b1c3d5e7f",)"
       R"("Volumes":null,"WorkingDir":"/tmp","Entrypoint":null,"OnBuild":null,"Labels":{}},)"
       R"("created":"2024-01-01T00:00:00.123456789Z","docker_version":"20.10.24+dfsg1",)"
       R"("history":[{"created":"2024-01-01T00:00:00.1Z","created_by":)"
       R"("/bin/sh -c #(nop) COPY dir:5e1c0d3b7a9f in / "},{"created":"2024-01-01T00:00:00.2Z",)"
       R"("created_by":"/bin/sh -c #(nop)  USER app","empty_layer":true},)"
       R"({"created":"2024-01-01T00:00:00.3Z","created_by":)"
       R"("/bin/sh -c #(nop)  CMD [\"classic\" \"two words\"]","empty_layer":true}],)"
       R"("os":"linux","rootfs":{"type":"layers","diff_ids":["{{diff_id}}"]}})"},
      {"manifest.json", R"([{"Config":"{{config.hex}}.json","RepoTags":["writers/classic:1"],)"
                        R"("Layers":["{{layer.hex}}/layer.tar"]}])"}},
     "docker.io/writers/classic:1"},

    // An engine's import of a root file system tarball with
    // -c 'USER app' -c 'WORKDIR /srv/work' -c 'ENV GREETING=imported' -c 'CMD [...]':
    // "comment" right before "config", an empty container_config after it,
    // no PATH and no entry point.
    {"EngineImport",
     true,
     false,
     {{"config",
       R"({"architecture":"amd64","comment":"Imported from -","config":{"Hostname":"",)"
       R"("Domainname":"","User":"app","AttachStdin":false,"AttachStdout":false,)"
       R"("AttachStderr":false,"Tty":false,"OpenStdin":false,"StdinOnce":false,)"
       R"("Env":["GREETING=imported"],"Cmd":["/bin/sh","-c",{{script}},"imported"],)"
       R"("Image":"","Volumes":null,"WorkingDir":"/srv/work","Entrypoint":null,)"
       R"("OnBuild":null,"Labels":null},"container_config":{"Hostname":"","Domainname":"",)"
       R"("User":"","AttachStdin":false,"AttachStdout":false,"AttachStderr":false,)"
       R"("Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":null,"Cmd":null,"Image":"",)"
       R"("Volumes":null,"WorkingDir":"","Entrypoint":null,"OnBuild":null,"Labels":null},)"
       R"("created":"2024-01-01T00:00:00.5Z","docker_version":"20.10.24+dfsg1",)"
       R"("history":[{"created":"2024-01-01T00:00:00.5Z","comment":"Imported from -"}],)"
       R"("os":"linux","rootfs":{"type":"layers","diff_ids":["{{diff_id}}"]}})"},
      {"manifest.json", R"([{"Config":"{{config.hex}}.json","RepoTags":["writers/import:1"],)"
                        R"("Layers":["{{layer.hex}}/layer.tar"]}])"}},
     "docker.io/writers/import:1"},

    // BuildKit's OCI exporter with provenance: index.json names an image
    // index holding the image and its attestation manifest (platform
    // unknown/unknown); the configuration carries buildinfo before "os";
    // the entry's annotations are sorted, the reference name after the
    // creation time.
    {"BuildKit",
     false,
     true,
     {{"config",
       R"({"architecture":"amd64","config":{"User":"app","Env":["PATH=/usr/local/sbin:)"
       R"(/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin","GREETING=buildkit"],)"
       R"("Entrypoint":["/bin/sh","-c",{{script}}],"Cmd":["buildkit","two words"],)"
       R"("WorkingDir":"/home/app","Labels":{"org.opencontainers.image.source":)"
       R"("https://example.invalid/writers"},"ArgsEscaped":true,"OnBuild":null},)"
       R"("created":"2024-01-01T00:00:00.6Z","history":[{"created":"2024-01-01T00:00:00.6Z",)"
       R"("created_by":"COPY rootfs/ / # buildkit","comment":"buildkit.dockerfile.v0"},)"
       R"({"created":"2024-01-01T00:00:00.6Z","created_by":"USER app",)"
       R"("comment":"buildkit.dockerfile.v0","empty_layer":true}],)"
       R"("moby.buildkit.buildinfo.v1":"eyJmcm9udGVuZCI6ImRvY2tlcmZpbGUudjAifQ==",)"
       R"("os":"linux","rootfs":{"type":"layers","diff_ids":["{{diff_id}}"]}})"},
      {"manifest", R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                   R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json",)"
                   R"("digest":"{{config.digest}}","size":{{config.size}}},"layers":[{"mediaType":)"
                   R"("application/vnd.oci.image.layer.v1.tar+gzip","digest":"{{layer.digest}}",)"
                   R"("size":{{layer.size}}}]})"},
      {"provenance", R"({"_type":"https://in-toto.io/Statement/v0.1","predicateType":)"
                     R"("https://slsa.dev/provenance/v0.2","subject":[{"name":)"
                     R"("pkg:docker/writers/buildkit@1?platform=linux%2Famd64","digest":{"sha256":)"
                     R"("{{manifest.hex}}"}}],"predicate":{"builder":{"id":""},"buildType":)"
                     R"("https://mobyproject.org/buildkit@v1"}})"},
      {"attestation_config",
       R"({"architecture":"unknown","os":"unknown","config":{},"rootfs":{"type":"layers",)"
       R"("diff_ids":["{{provenance.digest}}"]}})"},
      {"attestation",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
       R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json",)"
       R"("digest":"{{attestation_config.digest}}","size":{{attestation_config.size}}},)"
       R"("layers":[{"mediaType":"application/vnd.in-toto+json","digest":)"
       R"("{{provenance.digest}}","size":{{provenance.size}},"annotations":)"
       R"({"in-toto.io/predicate-type":"https://slsa.dev/provenance/v0.2"}}]})"},
      {"image_index",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
       R"("manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
       R"("digest":"{{manifest.digest}}","size":{{manifest.size}},"platform":)"
       R"({"architecture":"amd64","os":"linux"}},{"mediaType":)"
       R"("application/vnd.oci.image.manifest.v1+json","digest":"{{attestation.digest}}",)"
       R"("size":{{attestation.size}},"annotations":{"vnd.docker.reference.digest":)"
       R"("{{manifest.digest}}","vnd.docker.reference.type":"attestation-manifest"},)"
       R"("platform":{"architecture":"unknown","os":"unknown"}}]})"},
      {"index.json",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
       R"("manifests":[{"mediaType":"application/vnd.oci.image.index.v1+json",)"
       R"("digest":"{{image_index.digest}}","size":{{image_index.size}},"annotations":)"
       R"({"io.containerd.image.name":"docker.io/writers/buildkit:1",)"
       R"("org.opencontainers.image.created":"2024-01-01T00:00:00Z",)"
       R"("org.opencontainers.image.ref.name":"1"}}]})"}},
     "docker.io/writers/buildkit:1"},

    // A daemonless builder's Docker format (build --format docker, saved as
    // docker-archive): "container_config" before "config", "parent" before
    // "rootfs", the layer named by its digest.
    {"DaemonlessDockerFormat",
     true,
     false,
     {{"config",
       R"({"created":"2024-01-01T00:00:00.7Z","container":)"
       R"("3b1d0f6c2e4a8b9d7c5e3f1a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c",)"
       R"("container_config":{"Hostname":"3b1d0f6c2e4a","Domainname":"","User":"app",)"
       R"("AttachStdin":false,"AttachStdout":false,"AttachStderr":false,"Tty":false,)"
       R"("OpenStdin":false,"StdinOnce":false,"Env":["PATH=/usr/local/sbin:/usr/local/bin:)"
       R"(/usr/sbin:/usr/bin:/sbin:/bin","GREETING=daemonless docker"],"Cmd":)"
       R"(["daemonless-docker","two words"],"Image":"","Volumes":null,"WorkingDir":)"
       R"("/srv/work","Entrypoint":["/bin/sh","-c",{{script}}],"OnBuild":[],"Labels":)"
       R"({"io.buildah.version":"1.28.2"}},"config":{"Hostname":"","Domainname":"",)"
       R"("User":"app","AttachStdin":false,"AttachStdout":false,"AttachStderr":false,)"
       R"("Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":["PATH=/usr/local/sbin:)"
       R"(/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin","GREETING=daemonless docker"],)"
       R"("Cmd":["daemonless-docker","two words"],"Image":"","Volumes":null,"WorkingDir":)"
       R"("/srv/work","Entrypoint":["/bin/sh","-c",{{script}}],"OnBuild":[],"Labels":)"
       R"({"io.buildah.version":"1.28.2"}},"architecture":"amd64","os":"linux","parent":)"
       R"("sha256:9c2e4a6b8d0f1e3a5c7b9d1f3e5a7c9b1d3f5e7a9c1b3d5f7e9a1c3b5d7f9e1a",)"
       R"("rootfs":{"type":"layers","diff_ids":["{{diff_id}}"]},"history":[{"created":)"
       R"("2024-01-01T00:00:00.7Z","created_by":"/bin/sh -c #(nop) COPY dir:4f2a in / "}]})"},
      {"manifest.json",
       R"([{"Config":"{{config.hex}}.json","RepoTags":["localhost/writers/daemonless:docker"],)"
       R"("Layers":["{{layer.hex}}.tar"]}])"}},
     "localhost/writers/daemonless:docker"},

    // The same builder's OCI format, pushed as an OCI archive: "created"
    // before "architecture", base-image annotations on the manifest, an
    // index without media type or platform.
    {"DaemonlessOciFormat",
     false,
     true,
     {{"config",
       R"({"created":"2024-01-01T00:00:00.8Z","architecture":"amd64","os":"linux",)"
       R"("config":{"User":"app","Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:)"
       R"(/usr/bin:/sbin:/bin","GREETING=daemonless oci"],"Entrypoint":["/bin/sh","-c",)"
       R"({{script}}],"Cmd":["daemonless-oci","two words"],"WorkingDir":"/home/app",)"
       R"("Labels":{"io.buildah.version":"1.28.2"}},"rootfs":{"type":"layers","diff_ids":)"
       R"(["{{diff_id}}"]},"history":[{"created":"2024-01-01T00:00:00.8Z","created_by":)"
       R"("/bin/sh -c #(nop) COPY dir:4f2a in / "}]})"},
      {"manifest",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
       R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":)"
       R"("{{config.digest}}","size":{{config.size}}},"layers":[{"mediaType":)"
       R"("application/vnd.oci.image.layer.v1.tar+gzip","digest":"{{layer.digest}}",)"
       R"("size":{{layer.size}}}],"annotations":{"org.opencontainers.image.base.digest":"",)"
       R"("org.opencontainers.image.base.name":""}})"},
      {"index.json",
       R"({"schemaVersion":2,"manifests":[{"mediaType":)"
       R"("application/vnd.oci.image.manifest.v1+json","digest":"{{manifest.digest}}",)"
       R"("size":{{manifest.size}},"annotations":{"org.opencontainers.image.ref.name":)"
       R"("writers-daemonless:oci"}}]})"}},
     "writers-daemonless:oci"},

    // The OCI image spec's optional members, each before the members that
    // are read: artifactType, subject and annotations on the index, its
    // entry and the manifest; "author" before "architecture" and a run
    // configuration with the spec's example keys.
    {"OciOptionalMembers",
     false,
     true,
     {{"config",
       R"({"created":"2024-01-01T00:00:00.9Z","author":"Writer Fixtures <w@example.invalid>",)"
       R"("architecture":"amd64","os":"linux","config":{"User":"app","ExposedPorts":)"
       R"({"8080/tcp":{}},"Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:)"
       R"(/sbin:/bin","GREETING=oci optional members"],"Entrypoint":["/bin/sh","-c",)"
       R"({{script}}],"Cmd":["oci-optional","two words"],"Volumes":{"/var/job-result-data":)"
       R"({}},"WorkingDir":"/srv/work","Labels":{"com.example.project.git.url":)"
       R"("https://example.invalid/writers.git"},"StopSignal":"SIGTERM"},"rootfs":)"
       R"({"diff_ids":["{{diff_id}}"],"type":"layers"},"history":[{"created":)"
       R"("2024-01-01T00:00:00.9Z","author":"Writer Fixtures","created_by":)"
       R"("/bin/sh -c #(nop) ADD file:0b1d in /","comment":"the busybox tree"}]})"},
      {"manifest",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
       R"("artifactType":"application/vnd.example.image.v1","subject":{"mediaType":)"
       R"("application/vnd.oci.image.manifest.v1+json","digest":)"
       R"("sha256:5b0bcabd1ed22e9fb1310cf6c2dec7cdef19f0ad69efa1f392e94a4333501270",)"
       R"("size":7682},"annotations":{"org.opencontainers.image.created":)"
       R"("2024-01-01T00:00:00Z","org.opencontainers.image.title":"writers"},)"
       R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","annotations":)"
       R"({"org.opencontainers.image.title":"config"},"digest":"{{config.digest}}",)"
       R"("size":{{config.size}}},"layers":[{"mediaType":)"
       R"("application/vnd.oci.image.layer.v1.tar+gzip","annotations":)"
       R"({"org.opencontainers.image.title":"rootfs.tar.gz"},"digest":"{{layer.digest}}",)"
       R"("size":{{layer.size}}}]})"},
      {"index.json",
       R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
       R"("artifactType":"application/vnd.example.bundle.v1","subject":{"mediaType":)"
       R"("application/vnd.oci.image.manifest.v1+json","digest":)"
       R"("sha256:5b0bcabd1ed22e9fb1310cf6c2dec7cdef19f0ad69efa1f392e94a4333501270",)"
       R"("size":7682},"annotations":{"org.opencontainers.image.created":)"
       R"("2024-01-01T00:00:00Z","org.opencontainers.image.description":"every optional)"
       R"( member"},"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
       R"("artifactType":"application/vnd.example.image.v1","annotations":)"
       R"({"org.opencontainers.image.created":"2024-01-01T00:00:00Z",)"
       R"("org.opencontainers.image.ref.name":"writers-oci:optional"},"digest":)"
       R"("{{manifest.digest}}","size":{{manifest.size}},"platform":{"architecture":)"
       R"("amd64","os":"linux"}}]})"}},
     "writers-oci:optional"},
};

// --- building a fixture's archive ------------------------------------------------

std::string Hex(const std::string& digest) { return digest.substr(7); }

// text with every {{key}} replaced; a key without a value fails the test.
std::string Render(const std::string& text, const std::map<std::string, std::string>& vars) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t open = text.find("{{", at);
    if (open == std::string::npos) break;
    size_t close = text.find("}}", open);
    const std::string key = text.substr(open + 2, close - open - 2);
    auto it = vars.find(key);
    if (it == vars.end()) ADD_FAILURE() << "no value for {{" << key << "}}";
    out += text.substr(at, open - at) + (it == vars.end() ? "" : it->second);
    at = close + 2;
  }
  return out + text.substr(at);
}

struct BuiltFixture {
  std::string archive;  // path
  std::string config;   // the image configuration's bytes
};

BuiltFixture BuildFixture(const WriterCase& c) {
  const std::string layer_tar = ProbeLayerTar();
  const std::string layer = c.gzip ? Gzip(layer_tar) : layer_tar;
  std::map<std::string, std::string> vars = {
      {"layer.digest", Sha256Digest(layer)},
      {"layer.hex", Hex(Sha256Digest(layer))},
      {"layer.size", std::to_string(layer.size())},
      {"diff_id", Sha256Digest(layer_tar)},
      {"script", nlohmann::json(ProbeScript()).dump()},
  };
  std::map<std::string, std::string> rendered;
  for (const Document& d : c.documents) {
    std::string text = Render(d.text, vars);
    EXPECT_TRUE(nlohmann::json::accept(text)) << c.test_name << " " << d.name << ": " << text;
    const std::string digest = Sha256Digest(text);
    vars[std::string(d.name) + ".digest"] = digest;
    vars[std::string(d.name) + ".hex"] = Hex(digest);
    vars[std::string(d.name) + ".size"] = std::to_string(text.size());
    rendered[d.name] = std::move(text);
  }

  TarBuilder tar;
  if (c.docker) {
    const std::string& manifest = rendered["manifest.json"];
    const std::string layer_path = nlohmann::json::parse(manifest)[0]["Layers"][0];
    tar.File(vars["config.hex"] + ".json", rendered["config"]);
    if (layer_path.ends_with("/layer.tar")) {
      const std::string dir = vars["layer.hex"];
      tar.Dir(dir)
          .File(dir + "/VERSION", "1.0")
          .File(dir + "/json", Render(kLegacyLayerJson, vars))
          .File(layer_path, layer);
    } else {
      tar.File(layer_path, layer);
    }
    tar.File("manifest.json", manifest);
  } else {
    tar.File("oci-layout", R"({"imageLayoutVersion": "1.0.0"})")
        .File("index.json", rendered["index.json"])
        .Dir("blobs")
        .Dir("blobs/sha256")
        .File("blobs/sha256/" + vars["layer.hex"], layer);
    for (const auto& [name, text] : rendered) {
      if (name != "index.json") tar.File("blobs/sha256/" + Hex(Sha256Digest(text)), text);
    }
  }
  BuiltFixture built;
  built.archive = MakeTempDir("ferrobake-writers") + "/" + c.test_name + ".tar";
  WriteFileOrDie(built.archive, tar.Build());
  built.config = rendered["config"];
  return built;
}

// --- the test --------------------------------------------------------------------

class WriterDocumentsTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterDocumentsTest, BundleRunsWhatTheConfigurationSays) {
  const WriterCase& c = GetParam();
  const BuiltFixture fixture = BuildFixture(c);

  // The classic builder's container_config differs from the image's run
  // configuration, so reading the wrong one shows.
  if (std::string(c.test_name) == "EngineClassicBuilder") {
    const nlohmann::json doc = nlohmann::json::parse(fixture.config);
    EXPECT_NE(doc["container_config"]["User"], doc["config"]["User"]);
    EXPECT_NE(doc["container_config"]["Cmd"], doc["config"]["Cmd"]);
  }

  const std::string bundle = MakeTempDir("ferrobake-writers-bundle") + "/bundle";
  WrappedRun run(fixture.archive, bundle);
  RunResult result = run.Finish();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(LogMessages(result.err),
              ElementsAre("Opening " + fixture.archive,
                          std::string("Successfully imported image ") + c.image));
  ExpectNothingLeft(run);
  ExpectBundleRunsConfiguration(
      bundle, fixture.config,
      std::string("ferrobake-writers-") + c.test_name + "-" + std::to_string(getpid()));
}

INSTANTIATE_TEST_SUITE_P(AsWritersLayThemOut, WriterDocumentsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.test_name); });

}  // namespace
}  // namespace ferrobake::testing
