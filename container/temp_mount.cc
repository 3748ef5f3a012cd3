#include "container/temp_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "container/detached_mount.h"
#include "container/mount_linux.h"
#include "container/mount_plan.h"
#include "container/scoped_fd.h"
#include "daemon/allocation_failure.h"
#include "daemon/logger.h"
#include "daemon/os_error.h"
#include "daemon/random.h"

namespace ferrobake {
namespace {

constexpr const char* kTempDirPrefix = "containerd-mount";
// A taken name is redrawn; after this many taken names the location is
// deemed full rather than unlucky.
constexpr int kMaxNameDraws = 10000;

// What the temporary view never honours: its files are only read, by root,
// and come from an image.
constexpr uint64_t kTempMountAttrs = MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC;

const std::string kTempMountLocation =
    TempMountLocationFrom(getenv("XDG_RUNTIME_DIR"), getenv("TMPDIR"));

std::string Octal(mode_t mode) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Only a location that no one but root (or the user running the tool) can
// rename entries in keeps a made directory where it was made: in one that
// belongs to another user, or that others may write without the sticky bit,
// the directory could be moved aside and a link put in its place.
Status CheckLocation(int fd, const std::string& location) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(OsError("stat", location, errno));
  const std::string unsafe = "unsafe temporary location " + location + ": ";
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return Fail(Error::OfKind(ErrFailedPrecondition,
                              unsafe + "owned by uid " + std::to_string(st.st_uid) +
                                  ", not by root; set TMPDIR or XDG_RUNTIME_DIR to another"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Fail(Error::OfKind(ErrFailedPrecondition,
                              unsafe + "writable by group or others without the sticky bit (mode " +
                                  Octal(st.st_mode) +
                                  "); set TMPDIR or XDG_RUNTIME_DIR to another"));
  }
  return Ok();
}

struct MadeDir {
  std::string path;  // for the callback and the texts
  std::string name;  // the entry in the location
  int fd = -1;       // O_PATH, held from the making to the removal
};

// Makes a fresh directory with mkdirat alone (an existing name is never
// reused, so nothing can be planted between a check and the creation) and
// opens it without following a link.
Result<MadeDir> MakeTempDir(int location_fd, const std::string& location) {
  for (int draw = 0; draw < kMaxNameDraws; ++draw) {
    char digits[16];
    snprintf(digits, sizeof digits, "%09llu",
             static_cast<unsigned long long>(RandomBelow(1000000000)));
    MadeDir made{location + "/" + kTempDirPrefix + digits, std::string(kTempDirPrefix) + digits};
    if (mkdirat(location_fd, made.name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Fail(OsError("mkdir", made.path, errno));
    }
    made.fd = openat(location_fd, made.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (made.fd < 0) {
      int err = errno;
      unlinkat(location_fd, made.name.c_str(), AT_REMOVEDIR);
      return Fail(OsError("open", made.path, err));
    }
    // The unmount reaches the directory through /proc/self/fd: without it
    // nothing mounted could be taken off again, so nothing is mounted.
    struct stat held, linked;
    const std::string link = "/proc/self/fd/" + std::to_string(made.fd);
    if (fstat(made.fd, &held) != 0 || stat(link.c_str(), &linked) != 0 ||
        held.st_dev != linked.st_dev || held.st_ino != linked.st_ino) {
      close(made.fd);
      unlinkat(location_fd, made.name.c_str(), AT_REMOVEDIR);
      return Fail(Error::OfKind(ErrFailedPrecondition,
                                link + " does not lead to " + made.path + ": is /proc mounted?"));
    }
    return made;
  }
  return Fail(OsError("mkdir", location + "/" + kTempDirPrefix + "*", EEXIST));
}

// Takes the mounts off the directory, topmost first.  by_helper says, for
// each record from the first, whether a helper program mounted it: those
// layers go to the helpers first, which only take names.
Status UnmountStack(const MadeDir& dir, std::vector<bool> by_helper) {
  while (!by_helper.empty()) {
    const bool helper = by_helper.back();
    by_helper.pop_back();
    if (helper && UnmountWithFuseHelpers(dir.path)) continue;
    Status s = UnmountTopOf(dir.fd, dir.path, 0);
    if (!s) return s.error().Is(ErrnoError(EINVAL)) ? Ok() : s;
  }
  // Whatever else is stacked there (a helper may mount more than asked).
  return UnmountAllOf(dir.fd, dir.path, 0);
}

}  // namespace

std::string TempMountLocationFrom(const char* xdg_runtime_dir, const char* tmpdir) {
  if (xdg_runtime_dir != nullptr && *xdg_runtime_dir != '\0') return xdg_runtime_dir;
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

const std::string& TempMountLocation() { return kTempMountLocation; }

Status WithTempMount(const Context& ctx, const std::vector<Mount>& mounts,
                     const TempMountCallback& callback) {
  return WithTempMountIn({.location = TempMountLocation()}, ctx, mounts, callback);
}

Status WithTempMountIn(const TempMountOptions& options, const Context& ctx,
                       const std::vector<Mount>& mounts, const TempMountCallback& callback) {
  (void)ctx;
  // The location is resolved once, following a link the user gave; all else
  // is made relative to it.
  ScopedFd location(open(options.location.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (location.get() < 0) {
    return Fail(OsError("open", options.location, errno), "failed to create temp dir");
  }
  Status safe = CheckLocation(location.get(), options.location);
  if (!safe) return Fail(safe.error(), "failed to create temp dir");
  auto made = MakeTempDir(location.get(), options.location);
  if (!made) return Fail(made.error(), "failed to create temp dir");
  ScopedFd held(made->fd);
  const std::string& root = made->path;
  if (options.after_made) options.after_made(root);

  // Everything is mounted on the directory held, never on its name, except
  // by the helper programs, which take only names.
  std::vector<bool> by_helper;
  Status result;
  for (const Mount& m : mounts) {
    const bool helper = !MountHelperFor(m.type).empty();
    result = helper ? MountOne(m, root) : MountOnDirectory(m, made->fd, root, kTempMountAttrs);
    // A failed helper may still have mounted.
    if (result || helper) by_helper.push_back(helper);
    if (!result) break;
  }
  if (!result) {
    result = Fail(result.error(), "failed to mount " + root);
  } else {
    result = CatchAllocationFailure("lookup", [&] { return callback(root); });
    if (!result) result = Fail(result.error(), "mount callback failed on " + root);
  }

  Status unmounted = UnmountStack(*made, std::move(by_helper));
  if (!unmounted) {
    Error err = Error::Wrap(unmounted.error(), "failed to unmount " + root);
    // Both failures must reach the user; the earlier one stays the cause so
    // that callers deciding by kind still see it.
    result = result ? Fail(err) : Fail(result.error(), err.text());
  }

  // Never a recursive removal: if the directory is still mounted, its files
  // belong to the snapshot and must survive.
  if (unlinkat(location.get(), made->name.c_str(), AT_REMOVEDIR) != 0) {
    Log(LogLevel::kError, "failed to remove mount temp dir",
        {{"dir", root}, {"error", OsError("remove", root, errno).text()}});
  }
  return result;
}

}  // namespace ferrobake
