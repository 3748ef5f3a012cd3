// Descriptor walks: a Handler looks at one descriptor and names its children;
// Walk visits a list of descriptors depth first, each one's children before
// the next sibling.  Handlers chain (Handlers) and the ready-made
// ChildrenHandler reads indexes and manifests from the content store to name
// their children.  Wrappers around a handler change what a walk does at each
// descriptor: VisitOnce, FilterPlatforms and SetChildrenMappedLabels (which
// labels each parent blob with garbage-collection references to its
// children, gc_labels.h).
//
// Two sentinel errors steer a walk; both are recognised by identity, also
// when wrapped inside another error:
//   ErrSkipDesc     returned by a handler: do not descend into this
//                   descriptor; go on with its next sibling.
//   ErrStopHandler  returned by one handler of a Handlers chain: end the chain
//                   here and return the children gathered so far, no error.
//
// Thread safety: Walk runs on the calling thread, one descriptor at a time.
// The sentinels are immutable.  A handler that borrows a ContentStore is
// used on the thread that walks.

#ifndef FERROBAKE_UNPACK_HANDLERS_H_
#define FERROBAKE_UNPACK_HANDLERS_H_

#include <functional>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "import/content_store.h"
#include "unpack/platforms.h"

namespace ferrobake {

extern const Error ErrSkipDesc;     // "skip descriptor"
extern const Error ErrStopHandler;  // "stop handler"

// Called with one descriptor; returns its children to walk next (possibly
// none) or an error.
using Handler = std::function<Result<std::vector<Descriptor>>(const Context&, const Descriptor&)>;

// A plain function or lambda as a Handler.
template <class F>
Handler HandlerFunc(F fn) {
  return Handler(std::move(fn));
}

// Runs handlers in order on each descriptor and returns all their children,
// concatenated in handler order.  A handler that fails with ErrStopHandler
// ends the chain and the children so far are returned; any other failure ends
// the chain and is returned.
Handler Handlers(std::vector<Handler> handlers);

// Calls handler on each descriptor of descs in order and walks the children
// it returns before the next descriptor.  A handler failure of ErrSkipDesc
// moves on to the next sibling; any other failure, at any depth, ends the walk
// and is returned unchanged.  Nothing is remembered between visits: a blob
// reached twice is visited twice (VisitOnce changes that).  The walk keeps
// its pending descriptors on the heap, so the depth of nesting costs no call
// stack.
Status Walk(const Context& ctx, const Handler& handler, const std::vector<Descriptor>& descs);

// A handler that runs inner on the first visit of each blob and answers
// ErrSkipDesc on every later one, so a walk reaches each blob once however
// many paths lead to it (indexes that share an entry would otherwise be
// walked once per path, a number that doubles with every level).  A blob is
// its digest and media type: the media type decides how a blob is read, so
// the same digest under another type is another visit.  Equal descriptors
// give equal children, so what the walk learns and labels is the same as
// when every path is walked.  The memory of visits is shared by the copies of
// the returned handler; make a new one for each walk.
Handler VisitOnce(Handler inner);

// The descriptors directly below desc, by its media type: a manifest's
// configuration followed by its layers; an index's entries; nothing for
// layers and known configurations; nothing, with a debug notice, for any
// other type.  Reads the blob of an index or manifest whole; read and parse
// failures are returned unchanged.
Result<std::vector<Descriptor>> Children(const Context& ctx, const ContentStore& store,
                                         const Descriptor& desc);

// A Handler that returns Children of each descriptor.  Borrows store, which
// must outlive the handler.
Handler ChildrenHandler(const ContentStore& store);

// Whether a child of parent is kept whatever its platform.
using KeepChildFunc = std::function<bool(const Descriptor& parent, const Descriptor& child)>;

// A handler that runs inner and keeps, of the children it returns, those that
// carry no platform, whose platform matcher matches, or that always_keep
// (when given) keeps, in order.  A null matcher keeps all.  Failures of inner
// come back unchanged.
Handler FilterPlatforms(Handler inner, platforms::MatcherPtr matcher,
                        KeepChildFunc always_keep = {});

using ChildLabelFunc = std::function<std::vector<std::string>(const Descriptor&)>;

// A handler that runs inner and, when it returns children, sets on the parent
// blob one label per child and key (label_fn, ChildGCLabels when empty) whose
// value is the child's digest.  Keys are numbered per key: the first use of a
// key stands bare unless it ends with ".", later ones get 1, 2, ... appended
// (keys ending with "." get 0, 1, ...).  Only those labels are sent as field
// paths.  A failing update ends the walk with its error.
// REQUIRES: store outlives the returned handler.
Handler SetChildrenMappedLabels(const ContentStore& store, Handler inner,
                                ChildLabelFunc label_fn = {});

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_HANDLERS_H_
