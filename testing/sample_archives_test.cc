/*
 * Proves the in-memory archive builders and the script-built sample image by reading their bytes
 * back with libarchive. ReadTar turns an archive into entries, which Names and Files reduce to
 * what a check compares; the image tests then follow digests from the index or manifest to the
 * configuration and layers. The sample tests share one set of archives and build further sets in
 * subdirectories of its directory, so the shared files must stay as they were built.
 */
#include "testing/sample_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "testing/status_matchers.h"

namespace ferrobake::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;

// ReadTar fills this by position, so the field order must match its initializer. content_or_target
// stays empty for directories and FIFOs.
struct TarEntry {
  std::string name;
  char type;  // '0', '5', '2', '1', '6'
  std::string content_or_target;
  int64_t uid, gid;
  int mode;
};

// Reads a tar (or, with gzip, a gzip-compressed tar) back with libarchive.
// Fails the test when the archive does not read to its end.
std::vector<TarEntry> ReadTar(const std::string& bytes, bool gzip = false) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  // The gzip filter is enabled only on request, so an archive compressed by mistake is not
  // silently unpacked.
  if (gzip) archive_read_support_filter_gzip(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), bytes.data(), bytes.size()), ARCHIVE_OK);
  std::vector<TarEntry> entries;
  archive_entry* e;
  int r;
  // Stops on any result but ARCHIVE_OK, warnings included; the check after the loop tells the
  // normal end from a failure.
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    // The strings are copied because libarchive reuses its entry for the next header. The '?' is a
    // placeholder that one of the branches below replaces.
    TarEntry entry{archive_entry_pathname(e),
                   '?',
                   "",
                   archive_entry_uid(e),
                   archive_entry_gid(e),
                   static_cast<int>(archive_entry_perm(e))};
    // Must come first: libarchive marks a hard link by its target, not by a file type, so the
    // later branches would take it for a regular file.
    if (archive_entry_hardlink(e) != nullptr) {
      entry.type = '1';
      entry.content_or_target = archive_entry_hardlink(e);
    } else if (archive_entry_filetype(e) == AE_IFLNK) {
      entry.type = '2';
      entry.content_or_target = archive_entry_symlink(e);
    } else if (archive_entry_filetype(e) == AE_IFDIR) {
      entry.type = '5';
    } else if (archive_entry_filetype(e) == AE_IFIFO) {
      entry.type = '6';
    } else {
      entry.type = '0';
      char buf[8192];
      la_ssize_t n;
      // Content arrives in pieces of at most 8192 bytes, so a 100000-byte file takes at least 13
      // reads.
      while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
        entry.content_or_target.append(buf, static_cast<size_t>(n));
      }
    }
    entries.push_back(entry);
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a.get());
  return entries;
}

// Keeps archive order and duplicates, which a map would lose.
std::vector<std::string> Names(const std::vector<TarEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Regular files only. When a name occurs twice the later entry wins. Looking up an absent name
// with [] gives "", so a missing JSON file shows up as a parse error.
std::map<std::string, std::string> Files(const std::vector<TarEntry>& entries) {
  std::map<std::string, std::string> files;
  for (const auto& e : entries) {
    if (e.type == '0') files[e.name] = e.content_or_target;
  }
  return files;
}

// Binary mode keeps the bytes exact for digests; a file that cannot be opened gives "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TarBuilderTest, KeepsNamesTypesAndOrderExactly) {
  // Covers names a cleaning writer would alter: a "./" prefix, an absolute path with "..", a
  // duplicate, and one of 155 characters, more than the 100-byte name field of a tar header holds.
  std::string tar = TarBuilder()
                        .File("./a", "alpha", 0600, {1000, 50})
                        .Dir("d/", 0700)
                        .Symlink("d/link", "/etc/passwd")
                        .Hardlink("d/hard", "./a")
                        .Fifo("pipe")
                        .File("/abs/../x", "")
                        .File("./a", "again")
                        .Whiteout("d/gone")
                        .File(std::string(150, 'n') + "/long", "long name")
                        .Build();
  std::vector<TarEntry> entries = ReadTar(tar);
  EXPECT_THAT(Names(entries), ElementsAre("./a", "d/", "d/link", "d/hard", "pipe", "/abs/../x",
                                          "./a", "d/.wh.gone", std::string(150, 'n') + "/long"));
  // Fatal, because the checks below index up to entries[8].
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[0].type, '0');
  EXPECT_EQ(entries[0].content_or_target, "alpha");
  EXPECT_EQ(entries[0].uid, 1000);
  EXPECT_EQ(entries[0].gid, 50);
  EXPECT_EQ(entries[0].mode, 0600);
  EXPECT_EQ(entries[1].type, '5');
  EXPECT_EQ(entries[1].mode, 0700);
  EXPECT_EQ(entries[2].type, '2');
  EXPECT_EQ(entries[2].content_or_target, "/etc/passwd");
  EXPECT_EQ(entries[3].type, '1');
  EXPECT_EQ(entries[3].content_or_target, "./a");
  EXPECT_EQ(entries[4].type, '6');
  EXPECT_EQ(entries[6].content_or_target, "again");
  EXPECT_EQ(entries[8].content_or_target, "long name");
  // Tar is made of 512-byte blocks, so a whole archive has no remainder.
  EXPECT_EQ(tar.size() % 512, 0u);
}

TEST(TarBuilderTest, IsDeterministicAndGzipRoundTrips) {
  // The long run of one letter is sure to compress, which the size comparison below relies on.
  auto build = [] { return TarBuilder().File("a", std::string(100000, 'z')).Dir("b").Build(); };
  std::string tar = build();
  EXPECT_EQ(tar, build());
  std::string gz = Gzip(tar);
  // The two gzip magic bytes, then 8 for the deflate method.
  EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  // Repeatable compression matters because ImageArchive's blobs are fetched separately from the
  // archive and compared byte for byte.
  EXPECT_EQ(gz, Gzip(tar));
  EXPECT_LT(gz.size(), tar.size());
  EXPECT_THAT(Names(ReadTar(gz, /*gzip=*/true)), ElementsAre("a", "b/"));
}

TEST(Sha256DigestTest, KnownValues) {
  // Standard test vectors, so the expected digests do not come from the function under test.
  EXPECT_EQ(Sha256Digest(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Digest("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ImageArchiveTest, OciLayoutDescribesEveryBlob) {
  ImageArchive image;
  // config() returns a reference into the image, so this edit must come before the archive is made
  // to appear in it.
  image.config()["config"]["User"] = "1:2";
  image.AddLayer(TarBuilder().File("etc/passwd", "root:x:0:0::/:/bin/sh\n").Build());
  image.AddLayer(TarBuilder().File("x", "y").Build(), /*gzip=*/true);
  std::map<std::string, std::string> files = Files(ReadTar(image.Oci("v1")));

  EXPECT_EQ(files["oci-layout"], R"({"imageLayoutVersion":"1.0.0"})");
  auto index = nlohmann::json::parse(files["index.json"]);
  ASSERT_EQ(index["manifests"].size(), 1u);
  auto entry = index["manifests"][0];
  EXPECT_EQ(entry["annotations"]["org.opencontainers.image.ref.name"], "v1");
  EXPECT_EQ(entry["platform"]["architecture"], "amd64");
  // Blob paths hold only the hex digits; substr(7) drops the seven characters of "sha256:".
  std::string manifest = files["blobs/sha256/" + entry["digest"].get<std::string>().substr(7)];
  EXPECT_EQ(Sha256Digest(manifest), entry["digest"].get<std::string>());
  EXPECT_EQ(manifest.size(), entry["size"]);
  EXPECT_EQ(manifest, image.OciManifest());

  auto m = nlohmann::json::parse(manifest);
  std::string config = files["blobs/sha256/" + m["config"]["digest"].get<std::string>().substr(7)];
  EXPECT_EQ(config, image.ConfigBytes());
  auto c = nlohmann::json::parse(config);
  EXPECT_EQ(c["config"]["User"], "1:2");
  // Diff IDs are digests of the uncompressed layers, so for the gzip layer this differs from the
  // digest in the manifest.
  EXPECT_EQ(c["rootfs"]["diff_ids"], nlohmann::json(image.DiffIDs()));
  ASSERT_EQ(m["layers"].size(), 2u);
  EXPECT_EQ(m["layers"][0]["mediaType"], "application/vnd.oci.image.layer.v1.tar");
  EXPECT_EQ(m["layers"][1]["mediaType"], "application/vnd.oci.image.layer.v1.tar+gzip");
  std::vector<std::string> blobs = image.LayerBlobs();
  for (size_t i = 0; i < 2; ++i) {
    std::string digest = m["layers"][i]["digest"];
    EXPECT_EQ(files["blobs/sha256/" + digest.substr(7)], blobs[i]);
  }
  // The stored gzip layer holds the uncompressed tar whose digest is the diff ID.
  EXPECT_THAT(Names(ReadTar(blobs[1], true)), ElementsAre("x"));

  // An empty reference name must leave the annotations key out, not store an empty name.
  EXPECT_FALSE(
      nlohmann::json::parse(Files(ReadTar(image.Oci("")))["index.json"])["manifests"][0].contains(
          "annotations"));
}

TEST(ImageArchiveTest, DockerFormNamesConfigAndLayers) {
  ImageArchive image;
  image.AddLayer(TarBuilder().File("a", "1").Build(), true);
  // The empty list must come out as [], since a missing or null RepoTags would not compare equal
  // to an empty JSON array.
  for (const auto& tags : {std::vector<std::string>{"x:1", "y:2"}, std::vector<std::string>{}}) {
    std::map<std::string, std::string> files = Files(ReadTar(image.Docker(tags)));
    auto manifest = nlohmann::json::parse(files["manifest.json"]);
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_EQ(manifest[0]["RepoTags"], nlohmann::json(tags));
    std::string config_name = manifest[0]["Config"];
    EXPECT_EQ(files[config_name], image.ConfigBytes());
    // The file name is the 64 hex digits of the digest followed by ".json".
    EXPECT_EQ("sha256:" + config_name.substr(0, 64), Sha256Digest(image.ConfigBytes()));
    EXPECT_EQ(manifest[0]["Layers"], nlohmann::json({"0/layer.tar"}));
    // The layer was added with gzip, so this file holds compressed bytes despite its ".tar" name.
    EXPECT_EQ(files["0/layer.tar"], image.LayerBlobs()[0]);
  }
}

// The script's archives: both forms hold the same image, with the facts the
// tests of other stages rely on, and building twice gives the same bytes.
TEST(SampleArchivesTest, BothFormsHoldTheSampleImage) {
  const SampleArchives& samples = SharedSampleArchives();
  std::map<std::string, std::string> oci = Files(ReadTar(ReadFile(samples.oci_archive)));
  std::map<std::string, std::string> docker = Files(ReadTar(ReadFile(samples.docker_archive)));

  auto index = nlohmann::json::parse(oci["index.json"]);
  EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"],
            SampleFacts::kOciRefName);
  auto manifest = nlohmann::json::parse(
      oci["blobs/sha256/" + index["manifests"][0]["digest"].get<std::string>().substr(7)]);
  std::string config_digest = manifest["config"]["digest"];
  std::string config = oci["blobs/sha256/" + config_digest.substr(7)];

  auto docker_manifest = nlohmann::json::parse(docker["manifest.json"]);
  EXPECT_EQ(docker_manifest[0]["RepoTags"], nlohmann::json({SampleFacts::kRepoTag}));
  // Byte equality, not just equal JSON: the configuration's digest identifies the image, so both
  // forms must store the same bytes.
  EXPECT_EQ(docker[docker_manifest[0]["Config"].get<std::string>()], config);

  auto c = nlohmann::json::parse(config);
  EXPECT_EQ(c["architecture"], "amd64");
  EXPECT_EQ(c["os"], "linux");
  EXPECT_EQ(c["config"]["User"], SampleFacts::kUser);
  EXPECT_EQ(c["config"]["WorkingDir"], SampleFacts::kWorkingDir);
  // Two plain strings in braces become a JSON array; nlohmann makes an object only when every
  // element is itself a pair that starts with a string.
  EXPECT_EQ(c["config"]["Env"], nlohmann::json({SampleFacts::kPathEnv, SampleFacts::kGreetingEnv}));
  std::vector<std::string> args;
  // Entry point first, then command: the order in which they form the process arguments.
  for (const auto& a : c["config"]["Entrypoint"]) args.push_back(a);
  for (const auto& a : c["config"]["Cmd"]) args.push_back(a);
  EXPECT_THAT(args, ElementsAreArray(SampleFacts::kArgs));

  ASSERT_EQ(manifest["layers"].size(), static_cast<size_t>(SampleFacts::kLayerCount));
  EXPECT_EQ(manifest["layers"][0]["mediaType"], "application/vnd.oci.image.layer.v1.tar");
  EXPECT_EQ(manifest["layers"][1]["mediaType"], "application/vnd.oci.image.layer.v1.tar+gzip");
  // Later layers overwrite earlier files of the same name. Whiteouts are not applied, only kept as
  // ordinary empty files, so their names can be checked below.
  std::map<std::string, std::string> merged;
  for (int i = 0; i < SampleFacts::kLayerCount; ++i) {
    std::string digest = manifest["layers"][i]["digest"];
    std::string blob = oci["blobs/sha256/" + digest.substr(7)];
    EXPECT_EQ(Sha256Digest(blob), digest);
    // The Docker form stores the same blob as a layer file.
    EXPECT_EQ(docker[docker_manifest[0]["Layers"][i].get<std::string>()], blob);
    // Only the second layer is compressed, matching the media types checked above.
    bool gz = i == 1;
    for (const auto& [name, content] : Files(ReadTar(blob, gz))) merged[name] = content;
    // A plain layer's blob digest is also its diff ID; for the gzip layer the two differ, so it is
    // left out here.
    if (!gz) {
      EXPECT_EQ(Sha256Digest(blob), c["rootfs"]["diff_ids"][i].get<std::string>());
    }
  }
  EXPECT_THAT(merged, IsSupersetOf({std::pair<const std::string, std::string>(
                          "home/app/marker.txt", "ferrobake sample image\n")}));
  EXPECT_THAT(merged["etc/passwd"], ::testing::HasSubstr("app:x:1000:1000:"));
  EXPECT_THAT(merged["etc/group"], ::testing::HasSubstr("audio:x:29:app\n"));
  // Uses count because [] would insert a missing name and hide its absence.
  EXPECT_EQ(merged.count("etc/.wh.removed-by-second-layer"), 1u);
  EXPECT_EQ(merged.count("bin/busybox"), 1u);

  // Builds into a subdirectory so the shared archives remain for the comparison.
  auto again = MakeSampleArchives(samples.dir + "/again");
  ASSERT_OK(again);
  EXPECT_EQ(ReadFile(again->oci_archive), ReadFile(samples.oci_archive));
  EXPECT_EQ(ReadFile(again->docker_archive), ReadFile(samples.docker_archive));
}

TEST(SampleArchivesTest, ScriptOptionsChangeNames) {
  std::string dir = SharedSampleArchives().dir + "/named";
  // Repeating --repo-tag adds a name each time, and the order given is the order expected in
  // RepoTags; --oci-ref-name affects only the OCI form.
  auto made = MakeSampleArchives(
      dir, {"--oci-ref-name", "x:1", "--repo-tag", "a:1", "--repo-tag", "b/c:2"});
  ASSERT_OK(made);
  auto index = nlohmann::json::parse(Files(ReadTar(ReadFile(made->oci_archive)))["index.json"]);
  EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], "x:1");
  auto manifest =
      nlohmann::json::parse(Files(ReadTar(ReadFile(made->docker_archive)))["manifest.json"]);
  EXPECT_EQ(manifest[0]["RepoTags"], nlohmann::json({"a:1", "b/c:2"}));
}

}  // namespace
}  // namespace ferrobake::testing
