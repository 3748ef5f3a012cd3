/*
 * Tests the log line in two steps: a table feeds fixed times and messages to FormatLogLine, then
 * LogLine writes to a pipe under a set time zone. The second test uses FormatLogLine to build its
 * expected text, so it relies on the table for the format itself.
 */
#include "ferrobake/log_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ferrobake {
namespace {

// Takes calendar numbers and stores tm's offsets: December 2026 becomes tm_year 126 and tm_mon 11.
std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

struct LineCase {
  const char* name;
  std::tm when;
  std::string message;
  std::string want;
};

class FormatLogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(FormatLogLineTest, Formats) {
  const LineCase& c = GetParam();
  EXPECT_EQ(FormatLogLine(c.when, c.message), c.want);
}

// EmptyMessage also covers year padding: 999 prints as 0999, and the space after the time stays.
const LineCase kLines[] = {
    {"AppendsNewline", At(2026, 12, 16, 7, 5, 9), "Opening a.tar",
     "2026/12/16 07:05:09 Opening a.tar\n"},
    {"KeepsOwnNewline", At(2026, 1, 2, 23, 59, 58), "Opening a.tar\n",
     "2026/01/02 23:59:58 Opening a.tar\n"},
    {"OnlyOneNewlineKept", At(2026, 1, 2, 0, 0, 0), "two\n\n", "2026/01/02 00:00:00 two\n\n"},
    {"EmptyMessage", At(999, 3, 4, 0, 0, 0), "", "0999/03/04 00:00:00 \n"},
    {"InnerNewlineUntouched", At(2026, 6, 7, 12, 0, 1), "a\nb", "2026/06/07 12:00:01 a\nb\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, FormatLogLineTest, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

// LogLine stamps the local time (TZ decides) and writes the line in one piece.
TEST(LogLineTest, WritesOneLocalTimeLine) {
  // A POSIX zone rule (no zone files needed): UTC+05:45, so a UTC stamp fails.
  setenv("TZ", "FBT-5:45", 1);
  // Needed after changing TZ, because localtime_r need not reread the variable itself.
  tzset();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Times taken on both sides of the call allow for the second changing during it; the line may
  // match either stamp.
  std::time_t before = std::time(nullptr);
  LogLine("Successfully imported image x\n", fds[1]);
  std::time_t after = std::time(nullptr);
  // With the write end closed, read returns 0 instead of blocking if nothing was written.
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));

  std::tm local_before{}, local_after{};
  localtime_r(&before, &local_before);
  localtime_r(&after, &local_after);
  std::string want_before = FormatLogLine(local_before, "Successfully imported image x\n");
  std::string want_after = FormatLogLine(local_after, "Successfully imported image x\n");
  EXPECT_THAT(line, ::testing::AnyOf(want_before, want_after));
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace ferrobake
