#include "container/temp_mount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "container/mount_linux.h"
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

const std::string kTempMountLocation =
    TempMountLocationFrom(getenv("XDG_RUNTIME_DIR"), getenv("TMPDIR"));

// Makes a fresh directory with mkdir alone: an existing name is never reused,
// so nothing can be planted between a check and the creation.
Result<std::string> MakeTempDir(const std::string& parent) {
  for (int draw = 0; draw < kMaxNameDraws; ++draw) {
    char digits[16];
    snprintf(digits, sizeof digits, "%09llu",
             static_cast<unsigned long long>(RandomBelow(1000000000)));
    std::string dir = parent + "/" + kTempDirPrefix + digits;
    if (mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return Fail(OsError("mkdir", dir, errno));
  }
  return Fail(OsError("mkdir", parent + "/" + kTempDirPrefix + "*", EEXIST));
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
  (void)ctx;
  auto made = MakeTempDir(TempMountLocation());
  if (!made) return Fail(made.error(), "failed to create temp dir");
  const std::string& root = *made;

  Status result = MountAll(mounts, root);
  if (!result) {
    result = Fail(result.error(), "failed to mount " + root);
  } else {
    result = CatchAllocationFailure("lookup", [&] { return callback(root); });
    if (!result) result = Fail(result.error(), "mount callback failed on " + root);
  }

  Status unmounted = UnmountAll(root, 0);
  if (!unmounted) {
    Error err = Error::Wrap(unmounted.error(), "failed to unmount " + root);
    // Both failures must reach the user; the earlier one stays the cause so
    // that callers deciding by kind still see it.
    result = result ? Fail(err) : Fail(result.error(), err.text());
  }

  // Never a recursive removal: if the directory is still mounted, its files
  // belong to the snapshot and must survive.
  if (rmdir(root.c_str()) != 0) {
    Log(LogLevel::kError, "failed to remove mount temp dir",
        {{"dir", root}, {"error", OsError("remove", root, errno).text()}});
  }
  return result;
}

}  // namespace ferrobake
