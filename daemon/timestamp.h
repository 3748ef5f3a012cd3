// The daemon's record times (the wire Timestamp: seconds since
// 1970-01-01T00:00:00Z and nanoseconds within the second) as points of this
// process's clock, for every record client (images, containers, snapshots,
// leases).
//
// The clock counts nanoseconds in 64 bits, which spans 1677-09-21 to
// 2262-04-11; the wire type spans years 1 to 9999.  Every point of the clock
// therefore encodes, and a wire time reads back exactly when the clock holds
// it.  The daemon's "no time" is the zero time 0001-01-01T00:00:00Z, which
// lies outside the clock and so reads as unset.
//
// Thread safety: pure functions.

#ifndef FERROBAKE_DAEMON_TIMESTAMP_H_
#define FERROBAKE_DAEMON_TIMESTAMP_H_

#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace ferrobake {

// A point in time the daemon set; unset (nullopt) travels as the zero time.
using RecordTime = std::optional<std::chrono::system_clock::time_point>;

// Seconds of the zero time, 0001-01-01T00:00:00Z, before the Unix epoch.
inline constexpr int64_t kZeroTimeSeconds = -62135596800;

// Writes t; unset writes the zero time (seconds kZeroTimeSeconds, nanos 0).
void TimeToProto(const RecordTime& t, google::protobuf::Timestamp* out);

// The point t names, or unset when the clock cannot hold it: the zero time,
// any time before 1677-09-21T00:12:43.145224192Z or after
// 2262-04-11T23:47:16.854775807Z, and a Timestamp the wire type does not
// allow (nanos outside 0..999999999).
RecordTime TimeFromProto(const google::protobuf::Timestamp& t);

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_TIMESTAMP_H_
