// What a snapshot mount asks of the kernel, worked out without asking it.
//
// A Mount record (type, source, option list) becomes one or two mount calls:
// known options ("ro", "nosuid", "rbind", ...) turn into mount flags, every
// other option ("lowerdir=...", "defaults", ...) into the data string.  A
// read-only bind mount needs a second, remounting call, because the kernel
// ignores MS_RDONLY on the bind itself.  The kernel accepts at most one page
// of data, so an overlay over many layers has its lower directories made
// relative to their common parent, and its call is planned from that parent
// as working directory.  FUSE types ("fuse.*", "fuse3.*") are not planned
// here: the system's helper programs mount them.  Nothing here makes a system
// call beyond reading the page size (container/mount_linux.h makes the calls).
//
// Thread safety: pure functions and plain value types.

#ifndef FERROBAKE_CONTAINER_MOUNT_PLAN_H_
#define FERROBAKE_CONTAINER_MOUNT_PLAN_H_

#include <cstddef>
#include <string>
#include <vector>

#include "daemon/errors.h"
#include "daemon/mount.h"

namespace ferrobake {

// The memory page size, read once at start; the bound of mount data.
size_t PageSize();

// An option list turned into mount flags and the data options, in order.
struct MountFlagsAndData {
  unsigned long flags = 0;
  std::vector<std::string> data;

  // The data options joined with ",".
  std::string DataString() const;
};
MountFlagsAndData ParseMountOptions(const std::vector<std::string>& options);

// An overlay option list with its lower directories made relative to
// workdir.  workdir is empty when nothing was changed.
struct CompactedOptions {
  std::string workdir;  // ends with "/" when set
  std::vector<std::string> options;
};
// Compacts the first "lowerdir=" option: when it names two or more
// directories that share a parent deeper than "/", that parent becomes the
// working directory, every directory is cut to its path relative to it (never
// to an empty one, nor one starting with "/"), and the rewritten "lowerdir="
// option moves to the end of the list.  A list holding "\" (the overlay's
// escape of ":") is left as it is.
CompactedOptions CompactLowerdirs(const std::vector<std::string>& options);

// One mount(2) call.  An empty data string is passed as no data.  With a
// non-empty workdir the call is made from that directory (FMountat).
struct MountCall {
  std::string source;
  std::string target;
  std::string fstype;
  unsigned long flags = 0;
  std::string data;
  std::string workdir;

  bool operator==(const MountCall&) const = default;
};

// The calls that mount m on target, in order, without making them.  Fails
// with "mount options is too long" when the data string and its terminating
// NUL do not fit in a page.
// REQUIRES: m is not of a FUSE helper type (see MountHelperFor).
Result<std::vector<MountCall>> PlanMount(const Mount& m, const std::string& target);

// The helper program for a FUSE type ("mount.fuse" for "fuse.*",
// "mount.fuse3" for "fuse3.*"), or "" for types the kernel mounts itself.
std::string MountHelperFor(const std::string& type);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_MOUNT_PLAN_H_
