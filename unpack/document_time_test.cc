#include "unpack/document_time.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/status_matchers.h"
#include "unpack/documents.h"

namespace ferrobake {
namespace {

TEST(RFC3339Test, ValidTimes) {
  struct Case {
    const char* text;
    int64_t unix_seconds;
    int32_t nanos;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2023-11-14T22:13:20Z", 1700000000, 0},
      {"2023-11-14T22:13:20.5Z", 1700000000, 500000000},
      {"2023-11-14T22:13:20.123456789Z", 1700000000, 123456789},
      {"2023-11-14T22:13:20.1234567891234Z", 1700000000, 123456789},  // past nanoseconds
      {"2023-11-15T00:13:20+02:00", 1700000000, 0},
      {"2023-11-14T17:13:20-05:00", 1700000000, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0},  // leap day
      {"2000-02-29T00:00:00Z", 951782400, 0},   // divisible by 400: leap
      {"1969-12-31T23:59:59Z", -1, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"9999-12-31T23:59:59+23:59", 253402300799 - (23 * 3600 + 59 * 60), 0},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_OK(t) << c.text;
    EXPECT_EQ(*t, (DocumentTime{c.unix_seconds, c.nanos})) << c.text;
  }
}

TEST(RFC3339Test, InvalidTimes) {
  for (const char* text : {
           "",
           "2023-11-14",                 // date alone
           "2023-11-14T22:13:20",        // no zone
           "2023-11-14 22:13:20Z",       // blank instead of T
           "2023-11-14t22:13:20Z",       // lower-case separator
           "2023-11-14T22:13:20z",       // lower-case zone
           "2023-11-14T22:13:20.Z",      // empty fraction
           "2023-11-14T22:13:20,5Z",     // comma fraction
           "2023-11-14T22:13:20+0200",   // offset without colon
           "2023-11-14T22:13:20+02",     // short offset
           "2023-11-14T22:13:20+24:00",  // offset hour
           "2023-11-14T22:13:20+02:60",  // offset minute
           "2023-13-01T00:00:00Z",       // month
           "2023-00-01T00:00:00Z",       // month zero
           "2023-04-31T00:00:00Z",       // April has 30 days
           "1900-02-29T00:00:00Z",       // divisible by 100: not leap
           "2023-11-00T00:00:00Z",       // day zero
           "2023-11-14T24:00:00Z",       // hour
           "2023-11-14T22:60:00Z",       // minute
           "2023-11-14T22:13:60Z",       // leap second
           "23-11-14T22:13:20Z",         // short year
           "+2023-11-14T22:13:20Z",      // signed year
           "2023-11-14T22:13:20Z ",      // trailing blank
           "2023-11-14T22:13:20ZZ",      // trailing text
           "2023-1a-14T22:13:20Z",       // letter in a number
       }) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_TRUE(t.error().Is(ErrInvalidDocument)) << text;
    EXPECT_EQ(t.error().text(), "invalid RFC 3339 time " + Quote(text));
  }
}

}  // namespace
}  // namespace ferrobake
