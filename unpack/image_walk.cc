/*
 * Each question starts from one descriptor, and Walk calls a handler that returns the descriptors
 * to visit next. Manifest's handler filters, sorts and cuts index entries and gathers accepted
 * manifests in a local vector; Platforms gathers platforms the same way. Config is built on
 * Manifest, and the record form of RootFS on Config, so platform selection lives in one handler.
 * Handlers hand results back through locals captured by reference, and a failing read or parse
 * ends the call with an error.
 */
#include "unpack/image_walk.h"

#include <algorithm>
#include <utility>

#include "import/blob_io.h"
#include "unpack/handlers.h"
#include "unpack/media_type_class.h"
#include "unpack/read_documents.h"

namespace ferrobake::images {

namespace {

// How many index entries a platform-filtered resolution follows per index.
constexpr size_t kIndexEntryLimit = 1;

// The normalised platform an image configuration names.
Result<Platform> ConfigPlatform(const Context& ctx, const ContentStore& store,
                                const Descriptor& config) {
  FB_ASSIGN_OR_RETURN(std::string blob, ReadBlob(ctx, store, config));
  FB_ASSIGN_OR_RETURN(Image image, ParseImage(blob));
  // The variant stays empty here and Normalize completes the rest: an empty OS with "arm" comes
  // out as linux/arm/v7.
  return platforms::Normalize(Platform{.architecture = image.architecture, .os = image.os});
}

}  // namespace

Result<ferrobake::Manifest> Manifest(const Context& ctx, const ContentStore& store,
                                     const Descriptor& image,
                                     const platforms::MatchComparerPtr& comparer) {
  std::vector<ferrobake::Manifest> accepted;
  // Picks the text of the final not-found error. It is set in the comparer branch alone, so an
  // empty index with a null comparer still ends as plain "manifest <digest>".
  bool met_index = false;

  Handler resolve = [&](const Context& ctx,
                        const Descriptor& desc) -> Result<std::vector<Descriptor>> {
    switch (ClassOf(desc.media_type)) {
      case MediaTypeClass::kManifest: {
        // Parsed before the platform check: a broken manifest fails the
        // resolution even when it would have been passed over.
        FB_ASSIGN_OR_RETURN(ferrobake::Manifest manifest, ReadManifest(ctx, store, desc));
        // The target is recognised by its digest and skips the check. For other manifests the
        // entry's own platform outranks the configuration, which is then not read at all.
        if (desc.digest != image.digest && comparer) {
          if (desc.platform) {
            if (!comparer->Match(*desc.platform)) return std::vector<Descriptor>{};
          } else {
            FB_ASSIGN_OR_RETURN(Platform p, ConfigPlatform(ctx, store, manifest.config));
            if (!comparer->Match(p)) return std::vector<Descriptor>{};
          }
        }
        accepted.push_back(std::move(manifest));
        return std::vector<Descriptor>{};
      }
      case MediaTypeClass::kIndex: {
        FB_ASSIGN_OR_RETURN(Index index, ReadIndex(ctx, store, desc));
        if (!comparer) return std::move(index.manifests);
        std::vector<Descriptor> kept;
        for (Descriptor& d : index.manifests) {
          // An entry without a platform cannot be judged yet; if it is a manifest, the case above
          // checks its configuration once it is followed.
          if (!d.platform || comparer->Match(*d.platform)) kept.push_back(std::move(d));
        }
        // The comparers order platforms by the rank of the first matcher that
        // takes them, a strict weak order, so a stable sort is well defined.
        std::stable_sort(kept.begin(), kept.end(), [&](const Descriptor& a, const Descriptor& b) {
          // Two entries without a platform compare equal, since this returns false both ways, and
          // so keep their document order.
          if (!a.platform) return false;
          if (!b.platform) return true;
          return comparer->Less(*a.platform, *b.platform);
        });
        met_index = true;
        // The cut must follow the sort, or a bare entry listed first would displace a labelled
        // match listed second.
        if (kept.size() > kIndexEntryLimit) kept.resize(kIndexEntryLimit);
        return kept;
      }
      default:
        return Fail(Error::Wrap(
            ErrNotFound, "unexpected media type " + desc.media_type + " for " + desc.digest));
    }
  };

  FB_RETURN_IF_ERROR(Walk(ctx, resolve, {image}));
  if (accepted.empty()) {
    if (met_index) {
      return Fail(Error::Wrap(ErrNotFound, "no match for platform in manifest " + image.digest));
    }
    return Fail(Error::Wrap(ErrNotFound, "manifest " + image.digest));
  }
  // With a null comparer several manifests may have been accepted; the front one is the first that
  // the walk met.
  return std::move(accepted.front());
}

Result<Descriptor> Config(const Context& ctx, const ContentStore& store, const Descriptor& image,
                          const platforms::MatchComparerPtr& comparer) {
  FB_ASSIGN_OR_RETURN(ferrobake::Manifest manifest, Manifest(ctx, store, image, comparer));
  return std::move(manifest.config);
}

Result<Descriptor> Config(const Context& ctx, const ContentStore& store, const ImageRecord& image,
                          const platforms::MatchComparerPtr& comparer) {
  return Config(ctx, store, image.target, comparer);
}

Result<std::vector<std::string>> RootFS(const Context& ctx, const ContentStore& store,
                                        const Descriptor& config) {
  FB_ASSIGN_OR_RETURN(std::string blob, ReadBlob(ctx, store, config));
  // Which configuration, for a failure that names only a field of it.
  Result<Image> image = ParseImage(blob);
  if (!image) return Fail(image.error(), "image config " + config.digest);
  return std::move(image->rootfs.diff_ids);
}

Result<std::vector<std::string>> RootFS(const Context& ctx, const ContentStore& store,
                                        const ImageRecord& image,
                                        const platforms::MatchComparerPtr& comparer) {
  FB_ASSIGN_OR_RETURN(Descriptor config, Config(ctx, store, image, comparer));
  return RootFS(ctx, store, config);
}

Result<std::vector<Platform>> Platforms(const Context& ctx, const ContentStore& store,
                                        const Descriptor& desc) {
  std::vector<Platform> found;
  Handler collect = [&](const Context& ctx,
                        const Descriptor& d) -> Result<std::vector<Descriptor>> {
    if (d.platform) {
      found.push_back(*d.platform);
      return Fail(ErrSkipDesc);  // its own platform says it all; siblings go on
    }
    if (d.media_type == kMediaTypeOCIConfig || d.media_type == kMediaTypeDockerConfig) {
      FB_ASSIGN_OR_RETURN(Platform p, ConfigPlatform(ctx, store, d));
      found.push_back(std::move(p));
    }
    return std::vector<Descriptor>{};
  };
  // collect comes first so that its skip takes effect before ChildrenHandler reads the blob; a
  // descriptor with a platform may therefore name a blob the store lacks.
  FB_RETURN_IF_ERROR(Walk(ctx, Handlers({collect, ChildrenHandler(store)}), {desc}));
  return found;
}

}  // namespace ferrobake::images
