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
// The context only serves to log.
Status WithTempMount(const Context& ctx, const std::vector<Mount>& mounts,
                     const TempMountCallback& callback);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_TEMP_MOUNT_H_
