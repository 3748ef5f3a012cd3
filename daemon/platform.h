// The platform record: the OS, architecture and variant an image is built
// for.  A plain value; normalising and matching platforms is in
// unpack/platforms.h.

#ifndef FERROBAKE_DAEMON_PLATFORM_H_
#define FERROBAKE_DAEMON_PLATFORM_H_

#include <string>
#include <vector>

namespace ferrobake {

struct Platform {
  std::string architecture;
  std::string os;
  std::string os_version;
  std::vector<std::string> os_features;
  std::string variant;

  bool operator==(const Platform&) const = default;
};

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_PLATFORM_H_
