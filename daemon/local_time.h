// Points of the wall clock in the local time zone, in the two forms this
// tool writes: the broken-down time of log lines, and RFC 3339 with whole
// seconds and the zone's offset (notices, lease expiry labels).  The one home
// of local time, so that every line and label of one run reads alike.
//
// Thread safety: pure functions of their argument and the process's time
// zone (localtime_r).

#ifndef FERROBAKE_DAEMON_LOCAL_TIME_H_
#define FERROBAKE_DAEMON_LOCAL_TIME_H_

#include <chrono>
#include <ctime>
#include <string>

namespace ferrobake {

// t broken down in the local time zone; fractions of a second are dropped.
std::tm LocalTime(std::chrono::system_clock::time_point t);

// t in the local time zone as "2026-12-16T08:05:09Z" when the zone's offset
// at t is zero, else with the offset, as "2026-12-16T13:35:09+05:30".
// Fractions of a second are dropped, never rounded up.
std::string RFC3339Local(std::chrono::system_clock::time_point t);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_LOCAL_TIME_H_
