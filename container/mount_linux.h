// Mounting and unmounting snapshot mounts with the Linux mount calls.
//
// A Mount record (type, source, option list) becomes one or two mount calls:
// known options ("ro", "nosuid", "rbind", ...) turn into mount flags, every
// other option ("lowerdir=...", "defaults", ...) into the data string.  A
// read-only bind mount needs a second, remounting call, because the kernel
// ignores MS_RDONLY on the bind itself.  The kernel accepts at most one page
// of data, so an overlay over many layers has its lower directories made
// relative to their common parent and is mounted from a child process whose
// working directory is that parent (FMountat).  FUSE types ("fuse.*",
// "fuse3.*") are mounted by the system's helper programs, run without a shell.
//
// Thread safety: the functions hold no state of their own and may be called
// from several threads, but the kernel's mount table is process-wide, so two
// callers working on the same target will see each other's mounts.

#ifndef FERROBAKE_CONTAINER_MOUNT_LINUX_H_
#define FERROBAKE_CONTAINER_MOUNT_LINUX_H_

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

// Makes one planned call: from its working directory when it has one, else
// directly.  Fails as MountOne does.
Status MakeMountCall(const MountCall& c);

// The helper program for a FUSE type ("mount.fuse" for "fuse.*",
// "mount.fuse3" for "fuse3.*"), or "" for types the kernel mounts itself.
std::string MountHelperFor(const std::string& type);

// Mounts m on target.  On failure returns an error naming the call
// ("mount SOURCE on TARGET type T flags 0xF: reason", of the errno's kind),
// "mount options is too long", a "failed to mountat: ..." error for an
// overlay mounted from its working directory, or a "mount helper [...]"
// error for a FUSE type.
Status MountOne(const Mount& m, const std::string& target);

// Mounts the records in list order, stacked on the same target; stops at the
// first failure and returns it.  Mounts made before it stay in place.
Status MountAll(const std::vector<Mount>& mounts, const std::string& target);

// Makes the mount call with the open directory dirfd as working directory:
// a child sharing this process's descriptor table changes into dirfd and
// mounts; it reports the call's errno through a pipe.  Fails with
// ErrnoError(EINVAL) when an argument holds a NUL byte, "failed to open pipe:
// ...", "failed to fork thread: ...", "failed to read pipe: ..." or "failed
// to mount: REASON" (of the errno's kind).  Relative paths in the arguments
// are looked up from dirfd.
// REQUIRES: dirfd is an open directory; it stays owned by the caller.
Status FMountat(int dirfd, const std::string& source, const std::string& target,
                const std::string& fstype, unsigned long flags, const std::string& data);

// When path lies on a FUSE file system, unmounts it with the system's helper
// programs ("fusermount3", then "fusermount"); true when one of them
// succeeded.
bool UnmountWithFuseHelpers(const std::string& path);

// Unmounts path until it is no longer a mount point, so stacked mounts all go.
// An empty or missing path is not an error.  A mount that stays busy is
// retried every 50 ms, 50 times, then fails with "failed to unmount target
// PATH: device or resource busy"; any other failure is returned at once.
Status UnmountAll(const std::string& path, int flags);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_MOUNT_LINUX_H_
