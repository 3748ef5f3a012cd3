// What a successful run of the tool must have left in the daemon, and the
// check that reads it back through the tool's own clients: the image records,
// every blob the image reaches (read back whole, size and digest checked), the
// reference labels that keep them, the committed snapshot chain with the
// container's snapshot on top, the container record, and no lease.

#ifndef FERROBAKE_TESTING_DAEMON_STATE_H_
#define FERROBAKE_TESTING_DAEMON_STATE_H_

#include <string>
#include <vector>

namespace ferrobake::testing {

// A finished run's image and container.  The digests are those the archive
// itself names; each is checked only when known (not empty).
struct DaemonState {
  // The names the import must record, all with one target; the first is the
  // container's image.
  std::vector<std::string> image_names;
  std::string container_id;  // also the container's snapshot key
  // The Docker save form: the tool generates the manifest, which each record
  // names with its own name, and a layer may be stored as its gzip twin.
  bool docker = false;

  // The target every record names (OCI layout only), and for an index the
  // linux/amd64 manifest the tool must pick.
  std::string target_digest;
  std::string target_media_type;
  std::string platform_manifest;
  std::string config_digest;
  std::vector<std::string> layer_digests;  // as stored in the archive
  std::vector<std::string> diff_ids;

  // Every layer blob carries its uncompressed digest.  Not so when a layer's
  // snapshot was applied earlier from another archive's blob of it.
  bool every_layer_labelled = false;
};

// Checks the daemon's state after a successful run.  The digests of the
// layers the image's manifest names go to manifest_layers when given.
void ExpectDaemonState(const DaemonState& want,
                       std::vector<std::string>* manifest_layers = nullptr);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_DAEMON_STATE_H_
