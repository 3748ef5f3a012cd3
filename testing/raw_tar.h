// Tar bytes made by hand, block by block, for archives that no tar writer
// would make: damaged checksums, size fields that are no number, type flags
// a library may misread, PAX records of the writer's choosing.
//
// Thread safety: plain values and functions, safe from any thread.

#ifndef FERROBAKE_TESTING_RAW_TAR_H_
#define FERROBAKE_TESTING_RAW_TAR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrobake::testing {

struct RawHeader {
  std::string name;
  char type = '0';
  int64_t size = 0;
  // Written instead of the octal size when not empty (12 bytes).
  std::string size_field;
  // Added to the correct checksum: anything but 0 damages the header.
  int checksum_error = 0;
  // When not empty, the header is in the old GNU form (magic "ustar  ")
  // with this "realsize" field (12 bytes), which GNU tar reads only for
  // sparse files.
  std::string gnu_realsize;
};

// One ustar header block.
std::string RawTarHeader(const RawHeader& header);

// A header of the given type followed by data, padded to whole blocks; the
// header's size is data's unless given in header.size_field.
std::string RawTarEntry(RawHeader header, std::string_view data);

// A PAX extended header ('x') holding the records, for the entry after it.
std::string RawPaxHeader(const std::vector<std::pair<std::string, std::string>>& records);

// The two zero blocks that end an archive.
std::string RawTarEnd();

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_RAW_TAR_H_
