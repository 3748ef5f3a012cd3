// Mounting and unmounting snapshot mounts with the Linux mount calls.
//
// A Mount record is first planned into mount calls (container/mount_plan.h);
// this file makes them.  An overlay planned from a working directory is
// mounted from a child process whose working directory is that directory
// (FMountat), so that its relative lower directories fit in the kernel's one
// page of data.  FUSE types ("fuse.*", "fuse3.*") are mounted by the system's
// helper programs, run without a shell.
//
// Thread safety: the functions hold no state of their own and may be called
// from several threads, but the kernel's mount table is process-wide, so two
// callers working on the same target will see each other's mounts.

#ifndef FERROBAKE_CONTAINER_MOUNT_LINUX_H_
#define FERROBAKE_CONTAINER_MOUNT_LINUX_H_

#include <string>
#include <vector>

#include "container/mount_plan.h"
#include "daemon/errors.h"
#include "daemon/mount.h"

namespace ferrobake {

// Makes one planned call: from its working directory when it has one, else
// directly.  Fails as MountOne does.
Status MakeMountCall(const MountCall& c);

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
