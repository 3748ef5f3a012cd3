/*
 * Converts wall-clock points to local calendar fields and formats those, with their own zone
 * offset, as RFC 3339 text.
 */
#include "daemon/local_time.h"

#include <cstdio>

namespace ferrobake {

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  // floor rounds down even before 1970: -0.5 s gives -1, not 0.
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string RFC3339Local(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalTime(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  // Offset -12600 becomes 12600, printed as "-03:30".
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

}  // namespace ferrobake
