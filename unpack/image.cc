#include "unpack/image.h"

#include "daemon/allocation_failure.h"
#include "daemon/leases.h"
#include "import/compression.h"
#include "unpack/chain_id.h"
#include "unpack/gc_labels.h"
#include "unpack/image_walk.h"
#include "unpack/media_type_class.h"

namespace ferrobake {

namespace {

// The kernel's overlay file system stacks at most this many lower
// directories in one mount, and a container's snapshot on an image of N
// layers is mounted with N of them: a longer image could be unpacked, at
// length, and then never mounted.
constexpr size_t kOverlayMaxLayers = 500;

const std::string& UncompressedLabel() {
  static const std::string key = std::string(kLabelDomain) + "/uncompressed";
  return key;
}

// Whether a layer's media type says its blob is a plain tar stream.
bool SaysUncompressed(const std::string& media_type) {
  return IsLayerType(media_type) && !media_type.ends_with("+gzip") &&
         !media_type.ends_with("+zstd") && !media_type.ends_with(".gzip");
}

// The failure to report for layer n (from 1) of an image, given that
// applying it failed.  The diff service reads a blob as its media type
// says: gzip bytes under a plain tar type fail deep in the tar reader
// ("unexpected EOF"), which names neither the layer nor the cause.  Only
// then are its first bytes read, so a good unpack costs nothing more.
Error ExplainApplyFailure(const Context& ctx, const ContentStore& store, const Layer& layer,
                          size_t n, Error failure) {
  if (ctx.cancelled() || !SaysUncompressed(layer.blob.media_type)) return failure;
  auto reader = store.ReaderAt(ctx, layer.blob);
  if (!reader) return failure;
  char leading[3];
  ReadAtResult read = (*reader)->ReadAt(std::span<char>(leading, sizeof leading), 0);
  (void)(*reader)->Close();
  if (read.count != sizeof leading ||
      DetectCompression(std::string_view(leading, sizeof leading)) != Compression::kGzip) {
    return failure;
  }
  return Error::OfKind(ErrInvalidDocument,
                       "layer " + std::to_string(n) +
                           " is gzip-compressed but its media type says uncompressed (blob " +
                           layer.blob.digest + ", " + layer.blob.media_type + ")");
}
}  // namespace

StoredImage::StoredImage(const Client& client, ImageRecord record)
    : client_(&client),
      record_(std::move(record)),
      store_(client),
      platform_(platforms::Only(client.platform())) {}

Result<Descriptor> StoredImage::Config(const Context& ctx) const {
  return images::Config(ctx, store_, record_, platform_);
}

Result<std::vector<std::string>> StoredImage::RootFS(const Context& ctx) const {
  return images::RootFS(ctx, store_, record_, platform_);
}

Result<std::vector<Layer>> StoredImage::Layers(const Context& ctx) const {
  FB_ASSIGN_OR_RETURN(ferrobake::Manifest manifest,
                      images::Manifest(ctx, store_, record_.target, platform_));
  auto diff_ids = RootFS(ctx);
  if (!diff_ids) return Fail(diff_ids.error(), "failed to resolve rootfs");
  if (diff_ids->size() != manifest.layers.size()) {
    return Fail("mismatched image rootfs and manifest layers");
  }
  std::vector<Layer> layers;
  layers.reserve(diff_ids->size());
  for (size_t i = 0; i < diff_ids->size(); ++i) {
    Layer layer;
    layer.diff.media_type = kLayerDiffMediaType;
    layer.diff.digest = (*diff_ids)[i];
    layer.blob = manifest.layers[i];
    layers.push_back(std::move(layer));
  }
  return layers;
}

Status StoredImage::Unpack(const Context& ctx, const std::string& snapshotter,
                           const std::vector<UnpackOpt>& opts) const {
  return InLease(*client_, ctx, "unpack",
                 [&](const Context& lease_ctx) { return ApplyAll(lease_ctx, snapshotter, opts); });
}

Status StoredImage::ApplyAll(const Context& ctx, const std::string& snapshotter_name,
                             const std::vector<UnpackOpt>& opts) const {
  UnpackConfig config;
  for (const auto& opt : opts) FB_RETURN_IF_ERROR(opt(ctx, config));

  FB_ASSIGN_OR_RETURN(std::vector<Layer> layers, Layers(ctx));
  FB_ASSIGN_OR_RETURN(std::string name, client_->ResolveSnapshotterName(ctx, snapshotter_name));
  if (name == kDefaultSnapshotter && layers.size() > kOverlayMaxLayers) {
    return Fail("image has " + std::to_string(layers.size()) + " layers; " + name +
                " stacks at most " + std::to_string(kOverlayMaxLayers));
  }
  Snapshotter sn(*client_, name);
  DiffService differ(*client_);

  std::vector<std::string> chain;
  for (const Layer& layer : layers) {
    if (config.on_layer) config.on_layer(chain.size() + 1, layers.size());
    Result<bool> applied =
        ApplyLayerWithOpts(ctx, layer, chain, sn, differ, config.snapshot_opts, config.apply_opts);
    if (!applied) {
      return Fail(ExplainApplyFailure(ctx, store_, layer, chain.size() + 1, applied.error()));
    }
    if (*applied) {
      // Lets a later import find this blob's uncompressed form by label.
      ContentInfo info;
      info.digest = layer.blob.digest;
      info.labels[UncompressedLabel()] = layer.diff.digest;
      FB_RETURN_IF_ERROR(store_.Update(ctx, info, {"labels." + UncompressedLabel()}));
    }
    chain.push_back(layer.diff.digest);
  }

  FB_ASSIGN_OR_RETURN(Descriptor config_desc, Config(ctx));
  // Holds the committed chain for as long as the image's configuration lives.
  const std::string key = kGCRefSnapshot + name;
  ContentInfo info;
  info.digest = config_desc.digest;
  info.labels[key] = ChainID(chain);
  FB_RETURN_IF_ERROR(store_.Update(ctx, info, {"labels." + key}));
  return Ok();
}

UnpackOpt WithLayerProgress(std::function<void(size_t layer, size_t count)> on_layer) {
  return [on_layer = std::move(on_layer)](const Context&, UnpackConfig& config) {
    // Copied, not moved, so that one option can serve several unpacks.
    config.on_layer = on_layer;
    return Ok();
  };
}

Result<bool> StoredImage::IsUnpacked(const Context& ctx, const std::string& snapshotter) const {
  FB_ASSIGN_OR_RETURN(std::string name, client_->ResolveSnapshotterName(ctx, snapshotter));
  Snapshotter sn(*client_, name);
  FB_ASSIGN_OR_RETURN(std::vector<std::string> diff_ids, RootFS(ctx));
  auto stat = sn.Stat(ctx, ChainID(diff_ids));
  if (stat) return true;
  if (stat.error().Is(ErrNotFound)) return false;
  return Fail(stat.error());
}

Result<StoredImage> GetImage(const Context& ctx, const Client& client, const std::string& name) {
  FB_ASSIGN_OR_RETURN(ImageRecord record, ImageStore(client).Get(ctx, name));
  return StoredImage(client, std::move(record));
}

}  // namespace ferrobake
