// The descriptor and platform records: how image documents point at blobs and
// say which platform a manifest is for.  Plain values; no behaviour here.

#ifndef FERROBAKE_UNPACK_DESCRIPTOR_H_
#define FERROBAKE_UNPACK_DESCRIPTOR_H_

#include <cstdint>
#include <map>
#include <optional>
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

#endif  // FERROBAKE_UNPACK_DESCRIPTOR_H_
