// The process's mount table ("/proc/self/mountinfo"): its line format and the
// lookup of the mount that holds a path.
//
// A line reads, fields separated by single blanks:
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
// mount ID, parent ID, major:minor, root, mount point, mount options, optional
// fields up to "-", then file-system type, source and super-block options.
// Root and mount point escape blanks and other special bytes as octal
// ("\040").
//
// Thread safety: pure functions and reads of the live table; safe from any
// thread.

#ifndef FERROBAKE_CONTAINER_MOUNTINFO_H_
#define FERROBAKE_CONTAINER_MOUNTINFO_H_

#include <string>
#include <string_view>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake {

// One line of the mount table.
struct MountInfo {
  int id = 0;
  int parent = 0;
  int major = 0;
  int minor = 0;
  std::string root;
  std::string mountpoint;
  std::string options;
  std::string optional;  // the first optional field, if any
  std::string fstype;
  std::string source;
  std::string vfs_options;

  bool operator==(const MountInfo&) const = default;
};

// Parses a whole table, line by line (a final line needs no "\n").  Fails on
// the first malformed line with "parsing 'LINE' failed: ..." (see the .cc for
// each reason).
Result<std::vector<MountInfo>> ParseMountInfo(std::string_view table);

// Reads and parses the calling process's "/proc/self/mountinfo".
Result<std::vector<MountInfo>> ReadMountInfo();

// The entry of the mount that holds path: the path is cleaned lexically, and
// of the entries whose mount point is a text prefix of it (a plain prefix, not
// limited to whole elements) the one with the greatest mount point in byte
// order is returned; among equal mount points the one listed first.  Fails
// with "failed to find the mount info for "PATH"" when there is none, or with
// a read or parse error of the table.
Result<MountInfo> Lookup(std::string_view path);

// Lookup over a given table instead of the live one.
Result<MountInfo> LookupIn(const std::vector<MountInfo>& table, std::string_view path);

// Undoes the quoting of a root or mount-point field: octal (\040), hex (\x20),
// Unicode (\u00e9) and single-letter (\n, \\, \") escapes.  Fails with
// "invalid syntax" on a malformed escape, a bare '"' or a bare newline.
Result<std::string> UnquoteMountField(std::string_view field);

}  // namespace ferrobake

#endif  // FERROBAKE_CONTAINER_MOUNTINFO_H_
