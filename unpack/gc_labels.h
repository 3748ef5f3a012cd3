// The garbage-collection labels that tie a blob to the blobs it refers to.
//
// The daemon keeps a blob while something refers to it: an image record, a
// lease, or a label on another kept blob whose key begins with one of the
// content prefixes below and whose value is the blob's digest.  A parent blob
// (index or manifest) carries one such label per child, keyed by the child's
// kind.  A snapshot is kept the same way by a blob's snapshot label.
//
// Thread safety: pure functions over constants; safe from any thread.

#ifndef FERROBAKE_UNPACK_GC_LABELS_H_
#define FERROBAKE_UNPACK_GC_LABELS_H_

#include <string>
#include <vector>

#include "daemon/descriptor.h"

namespace ferrobake {

inline constexpr char kGCRefContent[] = "containerd.io/gc.ref.content.";
inline constexpr char kGCRefConfig[] = "containerd.io/gc.ref.content.config";
inline constexpr char kGCRefManifest[] = "containerd.io/gc.ref.content.m.";
inline constexpr char kGCRefLayer[] = "containerd.io/gc.ref.content.l.";
// Followed by a snapshotter's name; the value is a snapshot key there.
inline constexpr char kGCRefSnapshot[] = "containerd.io/gc.ref.snapshot.";

// The label keys that refer a parent to child: exactly one, by the child's
// media type: "containerd.io/gc.ref.content.config" for configurations,
// "containerd.io/gc.ref.content.m." for manifests, "containerd.io/gc.ref.content.l."
// for layers, "containerd.io/gc.ref.content." for anything else.
std::vector<std::string> ChildGCLabels(const Descriptor& child);

}  // namespace ferrobake

#endif  // FERROBAKE_UNPACK_GC_LABELS_H_
