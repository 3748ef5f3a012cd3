// Mounting on a directory held open, never on its name.
//
// A directory reached by name can be swapped for a link between the moment it
// is made and the moment something is mounted on it, or unmounted from it: the
// mount would then land on, or be taken from, whatever the link names.  These
// calls take the directory as a descriptor (opened with O_PATH) instead.  The
// file system is made detached with the kernel's file-system context calls
// (fsopen, fsconfig, fsmount), or a bind source is cloned with open_tree, its
// mount attributes are set while it is still detached, and only then is it
// moved onto the descriptor (move_mount), where it lands on top of whatever is
// mounted there already.  Unmounting goes through the descriptor's
// "/proc/self/fd/N" link: the unmount call follows that link to the directory
// itself and from there to the topmost mount stacked on it, so it can only
// reach mounts on that very directory, wherever its name points meanwhile.
//
// The context calls take each option on its own, so an overlay's lower
// directories need no working-directory trick to fit in a page: a list too
// long for one value (the kernel takes at most 255 bytes) is given one layer at
// a time, and a single path that is still too long is given as a descriptor.
// A kernel that cannot take them so gets the mount call instead, on the
// descriptor's link (MountThroughLink).
//
// FUSE types are mounted by helper programs, which only take names; they are
// not handled here (see MountOne).
//
// Thread safety: the functions hold no state of their own.

#ifndef FERROBAKE_CONTAINER_DETACHED_MOUNT_H_
#define FERROBAKE_CONTAINER_DETACHED_MOUNT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/mount_plan.h"
#include "daemon/errors.h"
#include "daemon/mount.h"

namespace ferrobake {

// The longest value one fsconfig call takes.
inline constexpr size_t kMaxFsconfigValue = 255;

// The mount attributes (MOUNT_ATTR_*) that mount flags (MS_*) ask for.  The
// access-time mode follows the mount call's rules: relatime unless noatime or
// strictatime is set, strictatime winning over noatime.
uint64_t MountAttrsFor(unsigned long flags);

// One parameter of a file-system context: a value, or a flag when there is
// none.
struct FsParameter {
  std::string key;
  std::optional<std::string> value;

  bool operator==(const FsParameter&) const = default;
};

// The parameters that make the file system of a record whose options parsed
// to parsed: the superblock flags ("ro", "sync", "dirsync", "mand"), the
// source when it is not empty, then each data option split at its first "=",
// in order.  An overlay's "lowerdir=" too long for one value becomes an
// empty "lowerdir" (which drops the layers of an earlier list, as the later
// list replaces it), then one "lowerdir+" per layer ("datadir+" for the
// layers after "::"), with the overlay's "\" escapes undone as the kernel
// undoes them.
std::vector<FsParameter> FsParametersFor(const Mount& m, const MountFlagsAndData& parsed);

// Mounts m on top of the mounts of the directory dirfd, adding the mount
// attributes extra_attrs (MOUNT_ATTR_NODEV, ...) to those its options ask for.
// name is the directory's name for the error texts only.  Fails with
// "mount SOURCE on NAME type T flags 0xF: CAUSE", CAUSE naming the option the
// kernel refused ("option KEY=VALUE: reason (the kernel's message)"), of the
// errno's kind; nothing is mounted then.  A record with "remount" is refused:
// there is no mount of its own to change on a fresh directory.
// REQUIRES: dirfd is a directory opened (O_PATH will do) by the caller, which
// keeps it; m is not of a FUSE helper type.
Status MountOnDirectory(const Mount& m, int dirfd, const std::string& name, uint64_t extra_attrs);

// Mounts m on top of the mounts of the directory dirfd with the mount call
// itself, planned as MountOne plans it (an overlay of many layers from its
// common directory), on the directory's "/proc/self/fd/N" link: the link
// leads to the directory held, never through its name.  extra_attrs become
// the matching flags.  MountOnDirectory falls back on this on kernels that
// lack the context calls or cannot take an option of that length through
// them.  Fails as MountOne does, wrapped as "mount on NAME through LINK";
// a bind or remount record is refused (on the link, a remount would reach
// the directory rather than the mount).
// REQUIRES: as MountOnDirectory; /proc is mounted.
Status MountThroughLink(const Mount& m, int dirfd, const std::string& name, uint64_t extra_attrs);

// Removes the topmost mount stacked on the directory dirfd.  A mount that
// stays busy is retried every 50 ms, 50 times, then fails with "failed to
// unmount target NAME: device or resource busy".  With nothing mounted on the
// directory it fails with ErrnoError(EINVAL); any other failure is returned
// at once ("unmount NAME: reason").
Status UnmountTopOf(int dirfd, const std::string& name, int flags);

// Removes every mount stacked on the directory dirfd, topmost first.
Status UnmountAllOf(int dirfd, const std::string& name, int flags);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_DETACHED_MOUNT_H_
