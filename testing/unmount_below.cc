#include "testing/unmount_below.h"

#include <sys/mount.h>

#include <algorithm>
#include <vector>

#include "container/mountinfo.h"

namespace ferrobake::testing {

void UnmountBelow(const std::string& dir) {
  auto table = ReadMountInfo();
  if (!table) return;
  std::vector<std::string> targets;
  for (const MountInfo& m : *table) {
    if (m.mountpoint == dir || m.mountpoint.starts_with(dir + "/")) targets.push_back(m.mountpoint);
  }
  // The table lists a mount after the one it sits on: undo in reverse.
  std::for_each(targets.rbegin(), targets.rend(),
                [](const std::string& t) { umount2(t.c_str(), MNT_DETACH); });
}

}  // namespace ferrobake::testing
