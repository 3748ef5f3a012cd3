// Record times across the wire: a time the clock holds goes out and comes
// back unchanged, to the nanosecond at both ends of the clock's range, and
// every other wire time reads as unset.

#include "daemon/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ferrobake {
namespace {

TEST(TimestampTest, TimesSurviveTheRoundTrip) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    bool representable;
  } cases[] = {
      {-62135596800, 0, false},  // the zero time reads back as unset
      {0, 0, true},
      {1700000000, 123456789, true},
      {-1, 999999999, true},
      {253402300799, 0, false},  // year 9999: beyond this process's clock
  };
  for (const Case& c : cases) {
    google::protobuf::Timestamp in;
    in.set_seconds(c.seconds);
    in.set_nanos(c.nanos);
    RecordTime t = TimeFromProto(in);
    EXPECT_EQ(t.has_value(), c.representable) << c.seconds;
    if (!t) continue;
    google::protobuf::Timestamp out;
    TimeToProto(t, &out);
    EXPECT_EQ(out.seconds(), c.seconds);
    EXPECT_EQ(out.nanos(), c.nanos);
  }
}

// The clock's first and last nanosecond read back exactly; one nanosecond
// beyond either, and wire times the Timestamp type forbids, read as unset.
TEST(TimestampTest, ReadsExactlyTheClocksRange) {
  using Clock = std::chrono::system_clock;
  const int64_t kMax = std::numeric_limits<int64_t>::max();  // 9223372036.854775807 s
  const int64_t kMin = std::numeric_limits<int64_t>::min();  // -9223372037 s + 145224192 ns
  struct Case {
    const char* name;
    int64_t seconds;
    int32_t nanos;
    std::optional<int64_t> want_ns;  // nullopt: reads as unset
  } cases[] = {
      {"last nanosecond", 9223372036, 854775807, kMax},
      {"one past the last", 9223372036, 854775808, std::nullopt},
      {"second after the last", 9223372037, 0, std::nullopt},
      {"first nanosecond", -9223372037, 145224192, kMin},
      {"one before the first", -9223372037, 145224191, std::nullopt},
      {"second before the first", -9223372038, 999999999, std::nullopt},
      {"latest wire time, year 9999", 253402300799, 999999999, std::nullopt},
      {"earliest wire time, year 1", -62135596800, 1, std::nullopt},
      {"int64 extremes", std::numeric_limits<int64_t>::max(), 0, std::nullopt},
      {"int64 extremes, negative", std::numeric_limits<int64_t>::min(), 0, std::nullopt},
      {"negative nanos", 1700000000, -1, std::nullopt},
      {"a whole second of nanos", 1700000000, 1000000000, std::nullopt},
      {"epoch", 0, 0, int64_t{0}},
      {"just before the epoch", -1, 999999999, int64_t{-1}},
  };
  for (const Case& c : cases) {
    google::protobuf::Timestamp in;
    in.set_seconds(c.seconds);
    in.set_nanos(c.nanos);
    const RecordTime got = TimeFromProto(in);
    ASSERT_EQ(got.has_value(), c.want_ns.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(got->time_since_epoch()).count(),
              *c.want_ns)
        << c.name;
    google::protobuf::Timestamp out;
    TimeToProto(got, &out);
    EXPECT_EQ(out.seconds(), c.seconds) << c.name;
    EXPECT_EQ(out.nanos(), c.nanos) << c.name;
  }
  // Both ends of the clock encode (every clock point lies inside years 1..9999).
  for (Clock::time_point p : {Clock::time_point::min(), Clock::time_point::max()}) {
    google::protobuf::Timestamp out;
    TimeToProto(p, &out);
    EXPECT_EQ(TimeFromProto(out), p);
  }
}

TEST(TimestampTest, UnsetTravelsAsTheZeroTime) {
  google::protobuf::Timestamp out;
  out.set_seconds(5);
  out.set_nanos(5);
  TimeToProto(std::nullopt, &out);
  EXPECT_EQ(out.seconds(), -62135596800);
  EXPECT_EQ(out.nanos(), 0);
  EXPECT_EQ(out.ByteSizeLong(), 11u);  // field 1 with a ten-byte varint
  EXPECT_EQ(TimeFromProto(out), std::nullopt);
}

}  // namespace
}  // namespace ferrobake
