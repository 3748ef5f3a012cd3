// An image as the daemon records it, and the unpacking of its layers into a
// chain of committed snapshots.
//
// GetImage reads the image record by name; the StoredImage object answers questions
// about its documents for the client's platform and unpacks its layers onto a
// snapshotter.  Unpacking is idempotent: a layer whose chain ID already exists
// costs one Stat.
//
// Thread safety: a StoredImage is immutable after GetImage; its methods may be
// called from several threads.  It borrows the Client, which must outlive it.

#ifndef FERROBAKE_UNPACK_IMAGE_H_
#define FERROBAKE_UNPACK_IMAGE_H_

#include <functional>
#include <string>
#include <vector>

#include "daemon/client.h"
#include "daemon/context.h"
#include "daemon/errors.h"
#include "import/content_store.h"
#include "import/image_store.h"
#include "unpack/apply_layer.h"
#include "unpack/platforms.h"

namespace ferrobake {

struct UnpackConfig {
  std::vector<diff::ApplyOpt> apply_opts;
  std::vector<snapshots::Opt> snapshot_opts;
  // Told "layer i of n" (i from 1) before each layer is brought into
  // existence, on the unpacking thread.
  std::function<void(size_t layer, size_t count)> on_layer;
};
using UnpackOpt = std::function<Status(const Context&, UnpackConfig&)>;

UnpackOpt WithLayerProgress(std::function<void(size_t layer, size_t count)> on_layer);

// An image record the daemon stores, with the client that reads its
// documents and unpacks its layers.
class StoredImage {
 public:
  // REQUIRES: client outlives the StoredImage.
  StoredImage(const Client& client, ImageRecord record);

  const std::string& Name() const { return record_.name; }
  const Descriptor& Target() const { return record_.target; }
  const std::map<std::string, std::string>& Labels() const { return record_.labels; }
  const ImageRecord& Record() const { return record_; }
  const ContentStore& ContentStoreClient() const { return store_; }
  const Client& client() const { return *client_; }

  // The configuration descriptor of the manifest for the client's platform.
  Result<Descriptor> Config(const Context& ctx) const;
  // The configuration's diff IDs, base layer first.
  Result<std::vector<std::string>> RootFS(const Context& ctx) const;

  // Applies every layer onto the snapshotter (resolved as the client
  // resolves names) inside a lease of its own, labels each layer blob this run
  // applied with its uncompressed digest, and labels the configuration with
  // the chain ID of all layers so the snapshots live as long as the image.
  // On "overlayfs", an image of more layers than one overlay mount stacks
  // (500) fails before any layer is applied: "image has N layers; overlayfs
  // stacks at most 500".
  Status Unpack(const Context& ctx, const std::string& snapshotter,
                const std::vector<UnpackOpt>& opts = {}) const;

  // For tests: whether the chain ID of all layers exists on the snapshotter.
  Result<bool> IsUnpacked(const Context& ctx, const std::string& snapshotter) const;

 private:
  Result<std::vector<Layer>> Layers(const Context& ctx) const;
  Status ApplyAll(const Context& ctx, const std::string& snapshotter,
                  const std::vector<UnpackOpt>& opts) const;

  const Client* client_;
  ImageRecord record_;
  ContentStore store_;
  platforms::MatchComparerPtr platform_;
};

// The image record named name, as a StoredImage of client.  Unknown names fail with
// ErrNotFound and the daemon's text.
Result<StoredImage> GetImage(const Context& ctx, const Client& client, const std::string& name);

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_IMAGE_H_
