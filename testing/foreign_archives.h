// Image archives written by independent tools, for acceptance tests.
//
// umoci builds one small image from Debian's busybox-static, layer by layer,
// in an OCI image layout on disk; skopeo then writes it out in the forms users
// hand to the tool:
//   - Docker save archives (docker-archive:, which always stores plain
//     layers, named by digest and reached through per-layer links), one with
//     three tags;
//   - OCI archives (oci-archive:) with umoci's gzip layers, with plain layers
//     (through skopeo's dir: form), with zstd layers, and with Docker
//     manifest and configuration media types;
//   - an OCI layout directory holding two tags, tarred by GNU tar
//     ("./"-prefixed names);
//   - an OCI archive whose one entry is an index over an arm64 and an amd64
//     image;
//   - an image of 46 layers in both archive forms.
//
// Every image runs `id; pwd; cat marker.txt; ...; echo "$ACCEPT_CASE"` as
// user "app" (uid 1000, gid 1000, groups audio and video) in /home/app.  A
// whiteout layer removes a file an earlier layer added; the command would
// print "whiteout-ignored" if it were still there.
//
// What each archive should bring into the daemon (names, target, config and
// layer digests, diff IDs) is read back from the written archive itself after
// unpacking it with tar, so a test compares the daemon's state with the
// archive's own documents, not with facts restated by hand.
//
// Thread safety: SharedForeignArchives() may be called from several threads.

#ifndef FERROBAKE_TESTING_FOREIGN_ARCHIVES_H_
#define FERROBAKE_TESTING_FOREIGN_ARCHIVES_H_

#include <string>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake::testing {

// One archive and what importing it must give.
struct ForeignArchive {
  std::string name;     // the case name, also the image's ACCEPT_CASE value
  std::string path;     // the archive file
  bool docker = false;  // Docker save form (else OCI image layout)

  // From the archive's own documents:
  // Names the import must record, in the archive's index order; the first is
  // the one unpacked and named in the progress line.
  std::vector<std::string> image_names;
  // For OCI archives, the target every name must record (index.json's entry);
  // empty for the Docker form, whose manifest the tool generates.
  std::string target_digest;
  std::string target_media_type;
  // For an index target: the manifest the tool must pick (linux/amd64), the
  // one it must leave alone, and the position of the first among the index's
  // entries.
  std::string platform_manifest;
  std::string other_platform_manifest;
  int platform_position = -1;
  // `tar -tvf` of the archive, one line per entry.
  std::vector<std::string> listing;
  // The linux/amd64 image's configuration, layer blobs as stored, whether
  // those blobs are gzip (by their first bytes), and the diff IDs.
  std::string config_digest;
  std::vector<std::string> layer_digests;
  std::vector<bool> layer_gzip;
  std::vector<std::string> layer_media_types;  // OCI archives only
  std::vector<std::string> diff_ids;

  // Everything the image's command prints when runc runs the bundle.
  std::string expected_output;
};

struct ForeignArchives {
  std::string dir;
  std::string skopeo_version;  // first line of `skopeo --version`
  std::string umoci_version;   // first line of `umoci --version`
  std::vector<ForeignArchive> archives;

  // The archive of this case name, or nullptr.
  const ForeignArchive* Find(const std::string& name) const;
};

// Builds every archive into dir (created when missing) with umoci, skopeo and
// tar found on PATH.  Fails with the first tool's exit status and error output.
Result<ForeignArchives> MakeForeignArchives(const std::string& dir);

// The archives, built once per test binary into a temporary directory removed
// at exit.  A failure to build is kept and returned to every caller.
const Result<ForeignArchives>& SharedForeignArchives();

// The facts every foreign image shares.
struct ForeignFacts {
  static constexpr char kUser[] = "app";
  static constexpr char kIdLine[] = "uid=1000(app) gid=1000(app) groups=29(audio),44(video)";
  static constexpr char kWorkingDir[] = "/home/app";
  static constexpr char kMarker[] = "ferrobake-accept";  // content of marker.txt
  static constexpr int kBaseLayers = 4;
  static constexpr int kManyLayers = 46;
};

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_FOREIGN_ARCHIVES_H_
