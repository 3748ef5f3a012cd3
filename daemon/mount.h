// One mount of a snapshot, as the snapshot service answers it.  Plain value.

#ifndef FERROBAKE_DAEMON_MOUNT_H_
#define FERROBAKE_DAEMON_MOUNT_H_

#include <string>
#include <vector>

namespace ferrobake {

struct Mount {
  std::string type;
  std::string source;
  std::string target;
  std::vector<std::string> options;

  bool operator==(const Mount&) const = default;
};

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_MOUNT_H_
