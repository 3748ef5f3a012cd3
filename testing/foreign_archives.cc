/*
 * Builds a set of container image archives by driving umoci, skopeo and tar as child processes,
 * then records what each archive holds. A staging tree becomes layers in one OCI layout, L, where
 * each case gets its own tag; skopeo or tar turns those tags into archive files, and each file is
 * unpacked again to read its names, digests and media types. The steps share one directory and
 * depend on order: stage, layout, platform index, archives, read-back. Errors travel up as Status
 * or Result values, so the first failing step ends the build.
 */
#include "testing/foreign_archives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "testing/sample_archives.h"
#include "testing/tool_runner.h"

namespace ferrobake::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Used in both directions: AddPlatformIndex writes this type, and ReadBack compares against it to
// decide whether a target has to be resolved to one platform first.
constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";
constexpr char kRefName[] = "org.opencontainers.image.ref.name";

// Runs program with args from cwd; its standard output, or a failure naming
// the command, its status and its error output.
Result<std::string> Run(const std::string& cwd, const std::string& program,
                        const std::vector<std::string>& args) {
  RunOptions options;
  options.args = args;
  options.cwd = cwd;
  options.timeout = std::chrono::minutes(2);
  FB_ASSIGN_OR_RETURN(RunResult run, RunProcess(program, options));
  // A run stopped by the two-minute limit counts as failed whatever status it reports.
  if (run.status != 0 || run.timed_out) {
    std::string command = program;
    for (const auto& a : args) command += " " + a;
    return Fail(command + ": exit status " + std::to_string(run.status) + ": " + run.err);
  }
  return run.out;
}

// skopeo with a policy that accepts anything: only local files are copied,
// and the machine's own policy file must not decide whether the suite runs.
Result<std::string> Skopeo(const std::string& cwd, std::vector<std::string> args) {
  // The order matters: the policy and tmpdir options belong to skopeo itself and must precede
  // "copy", while "--quiet" and the caller's arguments belong to the copy command. As cwd is also
  // the working directory, a source such as "oci:L:multi-index" names the layout in that
  // directory.
  args.insert(args.begin(), {"--insecure-policy", "--tmpdir", cwd, "copy", "--quiet"});
  return Run(cwd, "skopeo", args);
}

Result<std::string> Umoci(const std::string& cwd, const std::vector<std::string>& args) {
  return Run(cwd, "umoci", args);
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<json> ReadJson(const std::string& path) {
  FB_ASSIGN_OR_RETURN(std::string bytes, ReadWhole(path));
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // the document is used.
  json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(path + ": not JSON");
  return doc;
}

// Text without a newline comes back whole, since find then gives npos and substr takes everything.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The staging tree the image's layers are inserted from.
Status WriteStage(const std::string& stage) {
  std::error_code ec;
  for (const char* d : {"bin", "etc", "home/app", "many"}) fs::create_directories(stage + "/" + d);
  fs::copy_file("/bin/busybox", stage + "/bin/busybox", fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("copy /bin/busybox: " + ec.message());
  chmod((stage + "/bin/busybox").c_str(), 0755);
  for (const char* applet : {"sh", "id", "pwd", "cat", "echo", "ls", "[", "test"}) {
    // The target is relative, so the link resolves beside itself both in the stage and inside the
    // image; busybox picks its applet from the name it is called by. Creating a link that already
    // exists is an error, so the directory must not hold an earlier stage.
    fs::create_symlink("busybox", stage + "/bin/" + applet, ec);
    if (ec) return Fail(std::string("symlink ") + applet + ": " + ec.message());
  }
  // These two files decide what `id` prints and must agree with ForeignFacts::kIdLine. The uid and
  // gid 1000 come from the passwd line, groups 29 and 44 from the group lines that list app; staff
  // lists only root, so 50 must not appear.
  WriteFileOrDie(stage + "/etc/passwd",
                 "root:x:0:0:root:/root:/bin/sh\n"
                 "app:x:1000:1000:accepted application:/home/app:/bin/sh\n");
  WriteFileOrDie(stage + "/etc/group",
                 "root:x:0:\n"
                 "audio:x:29:app\n"
                 "video:x:44:root,app\n"
                 "staff:x:50:root\n"
                 "app:x:1000:\n");
  WriteFileOrDie(stage + "/etc/removed", "removed by a whiteout layer\n");
  WriteFileOrDie(stage + "/home/app/marker.txt", std::string(ForeignFacts::kMarker) + "\n");
  WriteFileOrDie(stage + "/home/app/top", "top-base\n");
  for (const char* p : {"/home/app", "/home/app/marker.txt", "/home/app/top"}) {
    // Giving a file to another user needs privilege on Linux, so an ordinary user's run normally
    // ends here.
    if (chown((stage + p).c_str(), 1000, 1000) != 0) return Fail(std::string("chown ") + p);
  }
  // Writes top-4 to top-45, one file for each of the 42 layers that BuildLayout later stacks on
  // the base.
  for (int i = ForeignFacts::kBaseLayers; i < ForeignFacts::kManyLayers; ++i) {
    WriteFileOrDie(stage + "/many/top-" + std::to_string(i), "top-" + std::to_string(i) + "\n");
  }
  return Ok();
}

// The layout L with the tag "base" (four layers: busybox, accounts, home,
// a whiteout) and one tag per case, each setting ACCEPT_CASE.
Status BuildLayout(const std::string& dir) {
  FB_RETURN_IF_ERROR(WriteStage(dir + "/stage"));
  FB_RETURN_IF_ERROR(Umoci(dir, {"init", "--layout", "L"}));
  FB_RETURN_IF_ERROR(Umoci(dir, {"new", "--image", "L:base"}));
  FB_RETURN_IF_ERROR(Umoci(dir, {"insert", "--image", "L:base", "stage/bin", "/bin"}));
  FB_RETURN_IF_ERROR(Umoci(dir, {"insert", "--image", "L:base", "stage/etc", "/etc"}));
  FB_RETURN_IF_ERROR(Umoci(dir, {"insert", "--image", "L:base", "stage/home", "/home"}));
  // Must follow the insert of /etc: a whiteout hides only what lower layers hold. It is also the
  // fourth layer, which makes the count equal kBaseLayers.
  FB_RETURN_IF_ERROR(Umoci(dir, {"insert", "--image", "L:base", "--whiteout", "/etc/removed"}));
  FB_RETURN_IF_ERROR(
      Umoci(dir, {"config", "--image", "L:base", "--config.user", ForeignFacts::kUser,
                  "--config.workingdir", ForeignFacts::kWorkingDir, "--config.env",
                  "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                  "--config.entrypoint", "/bin/sh", "--config.entrypoint", "-c", "--config.cmd",
                  "id; pwd; cat marker.txt; [ -e /etc/removed ] && echo whiteout-ignored; cat top; "
                  "echo \"$ACCEPT_CASE\""}));

  // Forty-two more layers, each replacing /home/app/top: only the topmost
  // may show through.
  FB_RETURN_IF_ERROR(Umoci(dir, {"config", "--image", "L:base", "--tag", "many"}));
  // The loop starts at the base's own layer count, so 4 + 42 inserts give 46 layers. The last one,
  // i = 45, leaves "top-45" in /home/app/top, the text MakeForeignArchives expects. The inserts go
  // to the tag "many", so "base" keeps its four layers.
  for (int i = ForeignFacts::kBaseLayers; i < ForeignFacts::kManyLayers; ++i) {
    FB_RETURN_IF_ERROR(Umoci(dir, {"insert", "--image", "L:many", "--no-history",
                                   "stage/many/top-" + std::to_string(i), "/home/app/top"}));
  }

  // Each tag is also its ACCEPT_CASE value, and the archive made from it must be added under the
  // same name and expected output.
  for (const char* tag : {"docker-tags", "oci-gzip", "oci-plain", "oci-zstd", "oci-tags", "multi",
                          "oci-docker-types"}) {
    FB_RETURN_IF_ERROR(Umoci(dir, {"config", "--image", "L:base", "--tag", tag, "--config.env",
                                   std::string("ACCEPT_CASE=") + tag}));
  }
  // Taken from "many" only after the loop above, as a tag made earlier would lack the layers
  // inserted later.
  for (const char* tag : {"many-docker", "many-oci"}) {
    FB_RETURN_IF_ERROR(Umoci(dir, {"config", "--image", "L:many", "--tag", tag, "--config.env",
                                   std::string("ACCEPT_CASE=") + tag}));
  }
  // The same image for arm64, which must never be the one chosen: it would
  // print "wrong-platform".
  FB_RETURN_IF_ERROR(
      Umoci(dir, {"config", "--image", "L:base", "--tag", "multi-arm64", "--architecture", "arm64",
                  "--config.env", "ACCEPT_CASE=wrong-platform"}));
  return Ok();
}

// Adds to L an index "multi-index" over the arm64 image (first) and the amd64
// image "multi" (second): umoci writes one manifest per tag, so the index
// that a multi-platform image is made of is put together here.
Status AddPlatformIndex(const std::string& dir) {
  const std::string layout = dir + "/L";
  FB_ASSIGN_OR_RETURN(json index, ReadJson(layout + "/index.json"));
  // Both start as null, which is how a tag missing from the index is noticed after the loop.
  json arm, amd;
  for (const auto& entry : index["manifests"]) {
    const std::string ref = entry["annotations"].value(kRefName, "");
    if (ref == "multi-arm64") arm = entry;
    if (ref == "multi") amd = entry;
  }
  if (arm.is_null() || amd.is_null()) return Fail("umoci wrote no tags multi and multi-arm64");
  // The tag annotations are dropped because the nested entries are told apart by platform; only
  // the new top-level entry carries a reference name.
  arm.erase("annotations");
  amd.erase("annotations");
  arm["platform"] = {{"architecture", "arm64"}, {"os", "linux"}, {"variant", "v8"}};
  amd["platform"] = {{"architecture", "amd64"}, {"os", "linux"}};
  // The inner {arm, amd} becomes a JSON array, since its elements are objects and not key/value
  // pairs. With arm64 first, a reader that simply takes the first entry gets the wrong image.
  json nested = {{"schemaVersion", 2}, {"mediaType", kIndexType}, {"manifests", {arm, amd}}};
  // Serialized once, so that the blob, its digest and its size all describe the same bytes.
  const std::string bytes = nested.dump();
  const std::string digest = Sha256Digest(bytes);
  // Blobs are filed by bare hex digest, so the seven characters of "sha256:" are cut off.
  WriteFileOrDie(layout + "/blobs/sha256/" + digest.substr(7), bytes);
  index["manifests"].push_back({{"mediaType", kIndexType},
                                {"digest", digest},
                                {"size", bytes.size()},
                                {"annotations", {{kRefName, "multi-index"}}}});
  WriteFileOrDie(layout + "/index.json", index.dump());
  return Ok();
}

// Checks the two gzip magic bytes and the deflate method. The casts matter where char is signed:
// 0x8b would read as -117 and never compare equal to 139. Input shorter than three bytes is not
// gzip.
bool IsGzip(const std::string& bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b && bytes[2] == 0x08;
}

// Reads the configuration at config_path and the layer files into archive.
Status ReadImage(const std::string& config_path, const std::vector<std::string>& layer_paths,
                 ForeignArchive& archive) {
  FB_ASSIGN_OR_RETURN(std::string config_bytes, ReadWhole(config_path));
  // The digest covers the file's bytes as stored; dumping the parsed JSON again could change
  // spacing or key order and so the digest.
  archive.config_digest = Sha256Digest(config_bytes);
  json config = json::parse(config_bytes, nullptr, false);
  if (config.is_discarded()) return Fail(config_path + ": not JSON");
  for (const auto& d : config["rootfs"]["diff_ids"]) archive.diff_ids.push_back(d);
  for (const auto& path : layer_paths) {
    FB_ASSIGN_OR_RETURN(std::string layer, ReadWhole(path));
    // This hashes the blob as stored, while a diff ID names the uncompressed tar. The two agree
    // for plain layers and differ for gzip or zstd ones. Layer order follows layer_paths, so the
    // vectors filled here share their indexes.
    archive.layer_digests.push_back(Sha256Digest(layer));
    archive.layer_gzip.push_back(IsGzip(layer));
  }
  return Ok();
}

// Unpacks the written archive with tar and fills in what it must import as.
Status ReadBack(const std::string& dir, ForeignArchive& archive) {
  // Each archive gets its own directory, so blobs from one cannot stand in for blobs lacking in
  // another.
  const std::string x = dir + "/x-" + archive.name;
  fs::create_directories(x);
  FB_RETURN_IF_ERROR(Run(dir, "tar", {"-xf", archive.path, "-C", x}));
  FB_ASSIGN_OR_RETURN(std::string listing, Run(dir, "tar", {"-tvf", archive.path}));
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) archive.listing.push_back(line);
  if (archive.docker) {
    FB_ASSIGN_OR_RETURN(json list, ReadJson(x + "/manifest.json"));
    // Several tags of one image still make a single element here, with the tags listed together in
    // RepoTags.
    if (!list.is_array() || list.size() != 1) return Fail(archive.path + ": not one image");
    const json& image = list[0];
    for (const auto& tag : image["RepoTags"]) archive.image_names.push_back(tag);
    std::vector<std::string> layers;
    // The paths are relative to the unpacked archive; where one is a symbolic link, ReadWhole
    // follows it to the layer's bytes.
    for (const auto& l : image["Layers"]) layers.push_back(x + "/" + l.get<std::string>());
    return ReadImage(x + "/" + image["Config"].get<std::string>(), layers, archive);
  }
  auto blob = [&](const std::string& digest) { return x + "/blobs/sha256/" + digest.substr(7); };
  FB_ASSIGN_OR_RETURN(json index, ReadJson(x + "/index.json"));
  for (const auto& entry : index["manifests"]) {
    archive.image_names.push_back(entry["annotations"][kRefName]);
    // The first entry sets the target and later ones must repeat its digest. For "oci-tags" that
    // means two names and one target.
    if (archive.target_digest.empty()) {
      archive.target_digest = entry["digest"];
      archive.target_media_type = entry["mediaType"];
    } else if (archive.target_digest != entry["digest"].get<std::string>()) {
      return Fail(archive.path + ": entries name different images");
    }
  }
  // For a plain image the target is the manifest itself; for an index it is replaced below by the
  // amd64 entry's digest.
  std::string manifest_digest = archive.target_digest;
  if (archive.target_media_type == kIndexType) {
    FB_ASSIGN_OR_RETURN(json nested, ReadJson(blob(archive.target_digest)));
    const json& entries = nested["manifests"];
    for (size_t i = 0; i < entries.size(); ++i) {
      const json& entry = entries[i];
      if (entry["platform"]["architecture"] == "amd64") {
        // With arm64 at 0 and amd64 at 1, as AddPlatformIndex orders them, this records 1.
        archive.platform_position = static_cast<int>(i);
        archive.platform_manifest = entry["digest"];
      } else {
        archive.other_platform_manifest = entry["digest"];
      }
    }
    // From here on only the amd64 image is read, so the configuration and layer facts never
    // describe the arm64 one.
    manifest_digest = archive.platform_manifest;
  }
  FB_ASSIGN_OR_RETURN(json manifest, ReadJson(blob(manifest_digest)));
  std::vector<std::string> layers;
  for (const auto& l : manifest["layers"]) {
    layers.push_back(blob(l["digest"]));
    archive.layer_media_types.push_back(l["mediaType"]);
  }
  return ReadImage(blob(manifest["config"]["digest"]), layers, archive);
}

// The lines follow the order of the image's command: id, pwd, marker.txt, top, ACCEPT_CASE. The
// whiteout test adds none, because /etc/removed must be gone. For "many-oci" the last two are
// "top-45" and "many-oci".
std::string ExpectedOutput(const std::string& top, const std::string& accept_case) {
  return std::string(ForeignFacts::kIdLine) + "\n" + ForeignFacts::kWorkingDir + "\n" +
         ForeignFacts::kMarker + "\n" + top + "\n" + accept_case + "\n";
}

}  // namespace

const ForeignArchive* ForeignArchives::Find(const std::string& name) const {
  for (const auto& a : archives) {
    // The pointer leads into the vector, so it holds only while archives is neither changed nor
    // destroyed.
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Pass an absolute dir. The tools run with dir as their working directory and are also given paths
// that begin with it, so a relative "out" would make them look for out/out/multi.tar.
Result<ForeignArchives> MakeForeignArchives(const std::string& dir) {
  fs::create_directories(dir);
  ForeignArchives out;
  out.dir = dir;
  // Asking for the versions first also makes an absent tool fail before anything is built.
  FB_ASSIGN_OR_RETURN(std::string skopeo, Run(dir, "skopeo", {"--version"}));
  FB_ASSIGN_OR_RETURN(std::string umoci, Run(dir, "umoci", {"--version"}));
  out.skopeo_version = FirstLine(skopeo);
  out.umoci_version = FirstLine(umoci);

  FB_RETURN_IF_ERROR(BuildLayout(dir));
  // Needs the tags "multi" and "multi-arm64" from BuildLayout, and must come before skopeo copies
  // "multi-index".
  FB_RETURN_IF_ERROR(AddPlatformIndex(dir));

  // The returned reference points into out.archives, and the next add may reallocate the vector.
  // That is why each case below keeps its reference in its own block and finishes with it there.
  auto add = [&](std::string name, bool docker, std::string output) -> ForeignArchive& {
    ForeignArchive a;
    // Built before name is moved from on the next line.
    a.path = dir + "/" + name + ".tar";
    a.name = std::move(name);
    a.docker = docker;
    a.expected_output = std::move(output);
    out.archives.push_back(std::move(a));
    return out.archives.back();
  };
  const std::string many_top = "top-" + std::to_string(ForeignFacts::kManyLayers - 1);

  // Docker save form, three tags: skopeo stores the layers uncompressed.
  {
    auto& a = add("docker-tags", true, ExpectedOutput("top-base", "docker-tags"));
    FB_RETURN_IF_ERROR(
        Skopeo(dir, {"oci:L:docker-tags", "docker-archive:" + a.path + ":accept/docker:latest",
                     "--additional-tag", "accept/docker:v2", "--additional-tag",
                     "example.com:5000/accept/docker:3"}));
  }
  // OCI archive as umoci wrote the layers: gzip.
  {
    auto& a = add("oci-gzip", false, ExpectedOutput("top-base", "oci-gzip"));
    FB_RETURN_IF_ERROR(
        Skopeo(dir, {"oci:L:oci-gzip", "oci-archive:" + a.path + ":accept-gzip:1.0"}));
  }
  // OCI archive with plain layers: decompressed into skopeo's directory
  // form, then copied to the archive without recompression.
  {
    auto& a = add("oci-plain", false, ExpectedOutput("top-base", "oci-plain"));
    // D is only a stop on the way: ReadBack looks at the final archive, whose layer_gzip entries
    // show whether the layers stayed plain.
    FB_RETURN_IF_ERROR(Skopeo(dir, {"--dest-decompress", "oci:L:oci-plain", "dir:" + dir + "/D"}));
    FB_RETURN_IF_ERROR(Skopeo(dir, {"--dest-oci-accept-uncompressed-layers", "dir:" + dir + "/D",
                                    "oci-archive:" + a.path + ":accept-plain:1.0"}));
  }
  // OCI archive with zstd layers, which only the daemon decompresses.
  {
    auto& a = add("oci-zstd", false, ExpectedOutput("top-base", "oci-zstd"));
    FB_RETURN_IF_ERROR(Skopeo(dir, {"--dest-compress-format", "zstd", "oci:L:oci-zstd",
                                    "oci-archive:" + a.path + ":accept-zstd:1.0"}));
  }
  // An OCI layout directory with two tags of one image, tarred by GNU tar:
  // every name starts with "./".
  {
    auto& a = add("oci-tags", false, ExpectedOutput("top-base", "oci-tags"));
    FB_RETURN_IF_ERROR(Skopeo(dir, {"oci:L:oci-tags", "oci:O:accept-tags:a"}));
    // Copies the same image into O under a second tag, so both index entries carry one digest, as
    // ReadBack requires.
    FB_RETURN_IF_ERROR(Skopeo(dir, {"oci:L:oci-tags", "oci:O:accept-tags:b"}));
    FB_RETURN_IF_ERROR(Run(dir, "tar", {"-C", dir + "/O", "-cf", a.path, "."}));
  }
  // An OCI archive of Docker documents: skopeo converts the manifest and
  // configuration to the Docker media types and keeps the gzip layers.
  {
    auto& a = add("oci-docker-types", false, ExpectedOutput("top-base", "oci-docker-types"));
    FB_RETURN_IF_ERROR(Skopeo(dir, {"--format", "v2s2", "oci:L:oci-docker-types",
                                    "oci-archive:" + a.path + ":accept-v2s2:1.0"}));
  }
  // One entry naming an index over arm64 and amd64.
  {
    // The source tag is "multi-index", yet the expected last line is "multi", the ACCEPT_CASE of
    // the amd64 image. "--all" copies the whole index instead of picking one platform's image.
    auto& a = add("multi", false, ExpectedOutput("top-base", "multi"));
    FB_RETURN_IF_ERROR(
        Skopeo(dir, {"--all", "oci:L:multi-index", "oci-archive:" + a.path + ":accept-multi:1.0"}));
  }
  // Many layers, in both forms.
  {
    auto& a = add("many-docker", true, ExpectedOutput(many_top, "many-docker"));
    FB_RETURN_IF_ERROR(
        Skopeo(dir, {"oci:L:many-docker", "docker-archive:" + a.path + ":accept/many:docker"}));
  }
  {
    auto& a = add("many-oci", false, ExpectedOutput(many_top, "many-oci"));
    FB_RETURN_IF_ERROR(
        Skopeo(dir, {"oci:L:many-oci", "oci-archive:" + a.path + ":accept-many:oci"}));
  }

  // Runs once all archives are added, so the vector no longer grows while its elements are being
  // filled in.
  for (auto& a : out.archives) {
    auto read = ReadBack(dir, a);
    if (!read) return Fail(read.error(), "read back " + a.path);
  }
  return out;
}

const Result<ForeignArchives>& SharedForeignArchives() {
  static std::once_flag once;
  // Held by pointer and never deleted, so the returned reference stays valid even while other
  // static objects are destroyed at exit.
  static Result<ForeignArchives>* archives = nullptr;
  // Concurrent callers wait here until the first has finished. A returned failure is stored like a
  // success and not retried; an exception would leave the flag unset, and the next caller would
  // build again.
  std::call_once(once, [] {
    archives = new Result<ForeignArchives>(MakeForeignArchives(MakeTempDir("ferrobake-foreign")));
  });
  return *archives;
}

}  // namespace ferrobake::testing
