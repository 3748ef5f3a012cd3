// Questions about one image, answered by reading its documents from the
// content store: which manifest serves a platform (Manifest), which
// configuration blob belongs to it (Config), which uncompressed layer digests
// that configuration lists (RootFS), and which platforms the image names
// (Platforms).
//
// Nothing is cached: every call reads its documents again (each blob whole,
// one Info and one Read stream).  Nothing is written.  Read failures of the
// content store and parse failures (ErrInvalidDocument) are returned
// unchanged.
//
// Thread safety: the functions keep no state and run on the calling thread;
// they may be called from several threads at once.

#ifndef FERROBAKE_UNPACK_IMAGE_WALK_H_
#define FERROBAKE_UNPACK_IMAGE_WALK_H_

#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/descriptor.h"
#include "daemon/errors.h"
#include "import/content_store.h"
#include "import/image_store.h"
#include "unpack/documents.h"
#include "unpack/platforms.h"

// The functions are named after what they return, so they live in their own
// namespace beside the records of the same names.
namespace ferrobake::images {

// The manifest of the image whose target descriptor is image.
//
// A target that is a manifest is the answer, whatever its platform.  An index
// is narrowed to its entries that carry no platform or one comparer matches,
// ordered entries with a platform first and by comparer->Less among them, and
// only the first of them is followed (an inner index the same way).  A
// manifest reached through an index without a platform of its own is accepted
// only when comparer matches the OS and architecture its configuration names.
// With a null comparer every entry is followed and the first manifest met is
// the answer.
//
// Failures, all of kind ErrNotFound:
//   "unexpected media type <type> for <digest>: not found"   the target or a
//       followed entry is neither an index nor a manifest;
//   "no match for platform in manifest <target digest>: not found"   an index
//       was met but no manifest accepted;
//   "manifest <target digest>: not found"   no index met, nothing accepted.
Result<ferrobake::Manifest> Manifest(const Context& ctx, const ContentStore& store,
                                     const Descriptor& image,
                                     const platforms::MatchComparerPtr& comparer);

// The "config" descriptor of Manifest(ctx, store, image, comparer).
Result<Descriptor> Config(const Context& ctx, const ContentStore& store, const Descriptor& image,
                          const platforms::MatchComparerPtr& comparer);
// Config of the record's target.
Result<Descriptor> Config(const Context& ctx, const ContentStore& store, const ImageRecord& image,
                          const platforms::MatchComparerPtr& comparer);

// The "rootfs"."diff_ids" of the image configuration blob config, as written
// (empty when the configuration has none).
Result<std::vector<std::string>> RootFS(const Context& ctx, const ContentStore& store,
                                        const Descriptor& config);
// RootFS of the record's configuration for comparer.
Result<std::vector<std::string>> RootFS(const Context& ctx, const ContentStore& store,
                                        const ImageRecord& image,
                                        const platforms::MatchComparerPtr& comparer);

// The platforms named below desc, in walk order, duplicates kept: a
// descriptor that carries a platform contributes it as written and is not
// descended into; an image configuration reached without one contributes the
// normalised platform of its "os" and "architecture".
Result<std::vector<Platform>> Platforms(const Context& ctx, const ContentStore& store,
                                        const Descriptor& desc);

}  // namespace ferrobake::images

#endif  // FERROBAKE_UNPACK_IMAGE_WALK_H_
