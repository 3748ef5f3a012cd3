// The descriptor record: how image documents point at blobs (and say which
// platform a manifest is for).  A plain value; no behaviour here.

#ifndef FERROBAKE_DAEMON_DESCRIPTOR_H_
#define FERROBAKE_DAEMON_DESCRIPTOR_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/platform.h"

namespace ferrobake {

struct Descriptor {
  std::string media_type;
  std::string digest;  // "sha256:" and 64 lower-case hex digits in practice
  int64_t size = 0;
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  std::optional<Platform> platform;

  bool operator==(const Descriptor&) const = default;
};

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_DESCRIPTOR_H_
