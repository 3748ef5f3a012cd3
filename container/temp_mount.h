// Temporary mounts: a snapshot's mounts placed on a fresh private directory for
// the length of one callback, so that files of a container's root filesystem
// (its account files) can be read.
//
// The directory is made under the temporary location fixed at process start
// (XDG_RUNTIME_DIR if non-empty, else TMPDIR if non-empty, else "/tmp"), named
// "containerd-mount" and nine random digits, mode 0700.  On every way out the
// mounts are undone and the empty directory is removed; a directory that is
// still mounted is left in place (never removed recursively) and reported
// through the structured logger.
//
// The location must be one where no one but root (or the user running the
// tool) can rename entries: owned by one of them, and not writable by group
// or others unless sticky.  It is resolved once, and the directory is held
// open from its making to its removal: every mount is made on, and taken off,
// the directory held (see detached_mount.h), never its name, so a directory
// moved aside and replaced by a link still receives the mounts, and nothing
// else is mounted or unmounted.  (FUSE types are the exception: their helper
// programs take only names.)  The mounts never honour device nodes, set-id
// bits or execution (nodev, nosuid, noexec), whatever the records say.
// The callback receives the directory's name: the location's owner is the
// only one who could move it.
//
// Thread safety: WithTempMount may run on several threads at once; each call
// uses its own directory.

#ifndef FERROBAKE_CONTAINER_TEMP_MOUNT_H_
#define FERROBAKE_CONTAINER_TEMP_MOUNT_H_

#include <functional>
#include <string>
#include <vector>

#include "daemon/context.h"
#include "daemon/errors.h"
#include "daemon/mount.h"

namespace ferrobake {

// Receives the directory on which the mounts are stacked.
using TempMountCallback = std::function<Status(const std::string& root)>;

// The directory under which temporary mount directories are made, read from
// the environment once when the process starts.
const std::string& TempMountLocation();

// The location that the given environment values choose (null or empty means
// unset).
std::string TempMountLocationFrom(const char* xdg_runtime_dir, const char* tmpdir);

// Makes the directory, mounts the records on it in order, runs the callback,
// unmounts everything and removes the directory.  Returns no error when all
// succeed; otherwise, by the first failing step:
//   "failed to create temp dir: CAUSE"       (nothing else happens)
//   "failed to mount DIR: CAUSE"             (after unmount and removal)
//   "mount callback failed on DIR: CAUSE"
//   "failed to unmount DIR: CAUSE"           (alone, or followed by ": " and
//                                             the earlier error's text, whose
//                                             kinds the result keeps)
// or, before anything is made,
//   "failed to create temp dir: unsafe temporary location LOC: owned by uid
//    N, not by root; ..." or "...: writable by group or others without the
//    sticky bit (mode 0777); ..."
// The context only serves to log.
Status WithTempMount(const Context& ctx, const std::vector<Mount>& mounts,
                     const TempMountCallback& callback);

// What WithTempMount takes from its surroundings, given.
struct TempMountOptions {
  // The directory under which the temporary directory is made.
  std::string location;
  // When set, runs once the directory is made and held, before anything is
  // mounted on it, with its path (a seam for tests that move it meanwhile).
  std::function<void(const std::string& dir)> after_made;
};

// WithTempMount under options.location.
Status WithTempMountIn(const TempMountOptions& options, const Context& ctx,
                       const std::vector<Mount>& mounts, const TempMountCallback& callback);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_TEMP_MOUNT_H_
