// Image archives for tests.
//
// The sample archives are built by scripts/make-sample-archives.sh from
// Debian's busybox-static: one image in two archive forms (Docker save and OCI
// image layout), two layers (plain, then gzip), a named user with
// supplementary groups, an environment, a working directory, an entry point
// and a command.  SampleFacts below states what the image holds, so tests
// compare against named facts instead of repeating literals.
//
// TarBuilder writes small tar archives in memory through libarchive, for
// archives a real tool would never make: arbitrary or hostile paths, "./"
// prefixes, links, duplicate names, truncation, a gzip-compressed whole archive.
// ImageArchive turns layers and an image configuration into a complete archive
// of either form, for tiny purpose-built images.
//
// Thread safety: SharedSampleArchives() may be called from several threads;
// a TarBuilder or ImageArchive is used by one thread at a time.

#ifndef FERROBAKE_TESTING_SAMPLE_ARCHIVES_H_
#define FERROBAKE_TESTING_SAMPLE_ARCHIVES_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake::testing {

// --- the sample image ------------------------------------------------------------

struct SampleArchives {
  std::string dir;
  std::string docker_archive;  // dir + "/docker-busybox.tar"
  std::string oci_archive;     // dir + "/oci-busybox.tar"
};

// Runs the script into dir (created when missing).  extra_args go before dir,
// e.g. {"--oci-ref-name", "x:1"} or {"--repo-tag", "a:1", "--repo-tag", "b:2"}.
Result<SampleArchives> MakeSampleArchives(const std::string& dir,
                                          const std::vector<std::string>& extra_args = {});

// The default sample archives, built once per test binary into a temporary
// directory that is removed at exit.  Aborts the binary when they cannot be built.
const SampleArchives& SharedSampleArchives();

// What the sample image holds.
struct SampleFacts {
  // Image names the two forms give with the tool's defaults: the Docker form's
  // RepoTags "busybox:latest", normalised; the OCI entry's reference name as is.
  static constexpr char kDockerImageName[] = "docker.io/library/busybox:latest";
  static constexpr char kOciImageName[] = "busybox:latest";
  static constexpr char kRepoTag[] = "busybox:latest";
  static constexpr char kOciRefName[] = "busybox:latest";

  static constexpr char kUser[] = "app";
  static constexpr uint32_t kUid = 1000;
  static constexpr uint32_t kGid = 1000;
  // Groups listing the user in the image's /etc/group, in file order.
  static constexpr uint32_t kSupplementaryGids[] = {29, 44};
  static constexpr char kWorkingDir[] = "/home/app";
  static constexpr char kPathEnv[] =
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  static constexpr char kGreetingEnv[] = "GREETING=<hello> & welcome";
  // Entry point then command, as the image's process arguments.
  static constexpr const char* kArgs[] = {"/bin/sh", "-c", "id; pwd; echo ferrobake-sample-ok"};
  // The last line the image's command prints.
  static constexpr char kMarker[] = "ferrobake-sample-ok";
  // In the first layer, deleted by a whiteout in the second.
  static constexpr char kRemovedFile[] = "/etc/removed-by-second-layer";
  // In the second layer, owned by the user.
  static constexpr char kMarkerFile[] = "/home/app/marker.txt";
  static constexpr int kLayerCount = 2;
};

// --- building archives in memory -------------------------------------------------

// "sha256:" and the lower-case hex SHA-256 of bytes.
std::string Sha256Digest(std::string_view bytes);

// bytes as one gzip member (no name, time 0).
std::string Gzip(std::string_view bytes);

// Writes bytes to path (replacing it).  Aborts on failure: test set-up only.
void WriteFileOrDie(const std::string& path, std::string_view bytes);

// Numeric owner of a tar entry.
struct TarOwner {
  int64_t uid = 0;
  int64_t gid = 0;
};

class TarBuilder {
 public:
  using Owner = TarOwner;

  // Entries are written in the order they are added, names exactly as given
  // (no cleaning: "./x", "/x", "a/../b" and duplicates are all kept), except
  // that a directory name gets a trailing "/" when it has none, as tar
  // writers do.
  TarBuilder& File(const std::string& name, std::string_view content, int mode = 0644,
                   Owner owner = {});
  TarBuilder& Dir(const std::string& name, int mode = 0755, Owner owner = {});
  TarBuilder& Symlink(const std::string& name, const std::string& target);
  TarBuilder& Hardlink(const std::string& name, const std::string& target);
  TarBuilder& Fifo(const std::string& name);
  // An empty file named ".wh." + the base name of path, in path's directory:
  // the layer form of deleting path.
  TarBuilder& Whiteout(const std::string& path);

  // The archive in the PAX-restricted form (plain ustar headers unless a name
  // or value needs an extended header).  Aborts on a libarchive failure.
  std::string Build() const;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    char type;  // '0' file, '5' directory, '2' symlink, '1' hard link, '6' FIFO
    std::string content_or_target;
    int mode;
    Owner owner;
  };
  std::vector<Entry> entries_;
};

// A tiny image, written as a whole archive in either form.
class ImageArchive {
 public:
  struct Layer {
    std::string tar;    // the uncompressed layer (TarBuilder::Build())
    bool gzip = false;  // store it gzip-compressed
  };

  // config is the image configuration without "rootfs": AddLayer fills
  // rootfs.diff_ids.  By default {"architecture":"amd64","os":"linux","config":{}}.
  ImageArchive();
  explicit ImageArchive(nlohmann::json config);

  ImageArchive& AddLayer(std::string tar, bool gzip = false);
  nlohmann::json& config() { return config_; }

  // The configuration bytes as written, and their digest.
  std::string ConfigBytes() const;
  // The layer blobs as stored (compressed when asked) and their digests, in order.
  std::vector<std::string> LayerBlobs() const;
  std::vector<std::string> DiffIDs() const;

  // The Docker save form: <config-hex>.json, layers as "<n>/layer.tar" (n from 0),
  // manifest.json naming repo_tags (an empty list writes "RepoTags":[]).
  std::string Docker(const std::vector<std::string>& repo_tags) const;

  // The OCI image layout: oci-layout, index.json with one manifest entry
  // annotated org.opencontainers.image.ref.name = ref_name (no annotation when
  // empty) and platform linux/amd64, blobs/sha256/...
  std::string Oci(const std::string& ref_name) const;
  // The OCI image manifest alone (its bytes are what Oci() stores).
  std::string OciManifest() const;

 private:
  nlohmann::json config_;
  std::vector<Layer> layers_;
};

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_SAMPLE_ARCHIVES_H_
