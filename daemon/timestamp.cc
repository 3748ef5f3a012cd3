#include "daemon/timestamp.h"

#include <type_traits>

namespace ferrobake {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

}  // namespace

void TimeToProto(const RecordTime& t, google::protobuf::Timestamp* out) {
  if (!t) {
    out->set_seconds(kZeroTimeSeconds);
    out->set_nanos(0);
    return;
  }
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  int64_t seconds = ns / kNanosPerSecond;
  int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    seconds -= 1;
  }
  out->set_seconds(seconds);
  out->set_nanos(static_cast<int32_t>(nanos));
}

RecordTime TimeFromProto(const google::protobuf::Timestamp& t) {
  static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>,
                "the bound below is the range of a nanosecond clock");
  if (t.seconds() == kZeroTimeSeconds && t.nanos() == 0) return std::nullopt;
  if (t.nanos() < 0 || t.nanos() >= kNanosPerSecond) return std::nullopt;
  // Exactly the times whose nanosecond count fits the clock's 64 bits.  A
  // negative second with nanos counts from the next second down, so that the
  // clock's earliest point (whose whole seconds alone do not fit) still reads.
  int64_t seconds = t.seconds();
  int64_t nanos = t.nanos();
  if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= kNanosPerSecond;
  }
  int64_t ns;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace ferrobake
