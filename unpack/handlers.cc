/*
 * Walks graphs of descriptors with an explicit stack and supplies the handlers that name each
 * node's children. A walk hands one descriptor at a time to its handler, and the list that comes
 * back becomes the next level to visit. The wrappers nest by calling an inner handler first or
 * refusing to, so the order of nesting decides what each one sees. Labelling placed around
 * platform filtering, for instance, labels only the children that were kept.
 */
#include "unpack/handlers.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "daemon/logger.h"
#include "import/blob_io.h"
#include "unpack/documents.h"
#include "unpack/gc_labels.h"
#include "unpack/media_type_class.h"
#include "unpack/read_documents.h"

namespace ferrobake {

const Error ErrSkipDesc = Error::Sentinel("skip descriptor");
const Error ErrStopHandler = Error::Sentinel("stop handler");

Handler Handlers(std::vector<Handler> handlers) {
  return [handlers = std::move(handlers)](
             const Context& ctx, const Descriptor& desc) -> Result<std::vector<Descriptor>> {
    std::vector<Descriptor> children;
    for (const Handler& handler : handlers) {
      auto got = handler(ctx, desc);
      if (!got) {
        // Only the stop sentinel keeps what was gathered. A skip from a later handler drops the
        // children of earlier ones and travels up to the walk.
        if (got.error().Is(ErrStopHandler)) break;
        return Fail(got.error());
      }
      children.insert(children.end(), std::make_move_iterator(got->begin()),
                      std::make_move_iterator(got->end()));
    }
    return children;
  };
}

Status Walk(const Context& ctx, const Handler& handler, const std::vector<Descriptor>& descs) {
  // The pending siblings of every level live on the heap, not on the call
  // stack: an archive decides how deep indexes nest, and a recursion per level
  // would let it overflow the stack.
  struct Level {
    std::vector<Descriptor> descs;
    size_t next = 0;
  };
  std::vector<Level> levels;
  levels.push_back(Level{descs});
  while (!levels.empty()) {
    // This reference points into levels, so it must not be used after the push at the end of the
    // loop body, which may reallocate the vector.
    Level& level = levels.back();
    if (level.next == level.descs.size()) {
      levels.pop_back();
      continue;
    }
    // The index moves on before the result is known, so a skip resumes at the next sibling. With a
    // naming b and c, the level {b, c} goes on top with next 0; b's children are then finished
    // before next 1 yields c.
    auto children = handler(ctx, level.descs[level.next++]);
    if (!children) {
      if (children.error().Is(ErrSkipDesc)) continue;
      return Fail(children.error());
    }
    if (!children->empty()) levels.push_back(Level{std::move(*children)});
  }
  return Ok();
}

Handler VisitOnce(Handler inner) {
  // Copying a std::function copies its captures, so the set sits behind a shared pointer to keep
  // one memory for all copies.
  auto seen = std::make_shared<std::set<std::pair<std::string, std::string>>>();
  return [inner = std::move(inner), seen](
             const Context& ctx, const Descriptor& desc) -> Result<std::vector<Descriptor>> {
    // The pair is recorded before inner runs, so a visit that fails still counts as made.
    if (!seen->emplace(desc.digest, desc.media_type).second) return Fail(ErrSkipDesc);
    return inner(ctx, desc);
  };
}

Result<std::vector<Descriptor>> Children(const Context& ctx, const ContentStore& store,
                                         const Descriptor& desc) {
  switch (ClassOf(desc.media_type)) {
    case MediaTypeClass::kManifest: {
      FB_ASSIGN_OR_RETURN(Manifest manifest, ReadManifest(ctx, store, desc));
      std::vector<Descriptor> children;
      children.reserve(manifest.layers.size() + 1);
      children.push_back(std::move(manifest.config));
      for (Descriptor& layer : manifest.layers) children.push_back(std::move(layer));
      return children;
    }
    case MediaTypeClass::kIndex: {
      FB_ASSIGN_OR_RETURN(Index index, ReadIndex(ctx, store, desc));
      return std::move(index.manifests);
    }
    case MediaTypeClass::kLayer:
    case MediaTypeClass::kConfig:
      return std::vector<Descriptor>{};
    case MediaTypeClass::kUnknown:
      break;
  }
  // Unknown types are not an error: an image may carry blobs of kinds this
  // tool has no use for.
  Log(LogLevel::kDebug,
      "encountered unknown type " + desc.media_type + "; children may not be fetched");
  return std::vector<Descriptor>{};
}

Handler ChildrenHandler(const ContentStore& store) {
  return
      [&store](const Context& ctx, const Descriptor& desc) { return Children(ctx, store, desc); };
}

Handler FilterPlatforms(Handler inner, platforms::MatcherPtr matcher, KeepChildFunc always_keep) {
  return [inner = std::move(inner), matcher = std::move(matcher),
          always_keep = std::move(always_keep)](
             const Context& ctx, const Descriptor& desc) -> Result<std::vector<Descriptor>> {
    FB_ASSIGN_OR_RETURN(std::vector<Descriptor> children, inner(ctx, desc));
    if (!matcher) return children;
    std::vector<Descriptor> kept;
    for (Descriptor& child : children) {
      // The order matters: the platform is dereferenced only once it is known to be present, and
      // always_keep is asked only about children the matcher rejected.
      if (!child.platform || matcher->Match(*child.platform) ||
          (always_keep && always_keep(desc, child))) {
        kept.push_back(std::move(child));
      }
    }
    return kept;
  };
}

Handler SetChildrenMappedLabels(const ContentStore& store, Handler inner, ChildLabelFunc label_fn) {
  if (!label_fn) label_fn = ChildGCLabels;
  return [&store, inner = std::move(inner), label_fn = std::move(label_fn)](
             const Context& ctx, const Descriptor& desc) -> Result<std::vector<Descriptor>> {
    FB_ASSIGN_OR_RETURN(std::vector<Descriptor> children, inner(ctx, desc));
    if (children.empty()) return children;
    ContentInfo info;
    info.digest = desc.digest;
    std::vector<std::string> paths;
    // Counters live for one call, so numbering starts afresh for each parent.
    std::map<std::string, int> counters;
    for (const Descriptor& child : children) {
      for (const std::string& key : label_fn(child)) {
        int n = counters[key]++;
        std::string final_key = key;
        // A configuration and two layers under the default keys give
        // "containerd.io/gc.ref.content.config", then "containerd.io/gc.ref.content.l.0" and
        // "containerd.io/gc.ref.content.l.1". A second configuration would get
        // "containerd.io/gc.ref.content.config1".
        if (n > 0 || key.ends_with('.')) final_key += std::to_string(n);
        info.labels[final_key] = child.digest;
        paths.push_back("labels." + final_key);
      }
    }
    // The update precedes the return, so a walk descends only after the parent's labels were
    // accepted.
    FB_RETURN_IF_ERROR(store.Update(ctx, info, paths));
    return children;
  };
}

}  // namespace ferrobake
