// Notices: the one-line form, its quoting rule and field order, and the
// debug threshold.

#include "daemon/logger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

namespace ferrobake {
namespace {

// Everything after "time=... ": the time itself is checked separately.
std::string AfterTime(const std::string& line) { return line.substr(line.find(" level=") + 1); }

// Each want string pins one part of the format. Fields go in unsorted and come out by key, so
// error then digest prints digest first. A space, colon, quote or newline in a value forces
// quoting, while the punctuation in a-b.c/d@e^f_g+h does not, and an empty value prints as a bare
// empty=.
TEST(FormatLogEntryTest, LevelMessageAndSortedFields) {
  struct Case {
    LogLevel level;
    std::string message;
    LogFields fields;
    std::string want;
  } cases[] = {
      {LogLevel::kInfo, "done", {}, "level=info msg=done\n"},
      {LogLevel::kWarning,
       "apply failure",
       {{"error", "x: not found"}, {"digest", "sha256:ab"}},
       "level=warning msg=\"apply failure\" digest=\"sha256:ab\" error=\"x: not found\"\n"},
      {LogLevel::kError,
       "m",
       {{"b", "a-b.c/d@e^f_g+h"}, {"a", "1"}},
       "level=error msg=m a=1 b=a-b.c/d@e^f_g+h\n"},
      {LogLevel::kInfo,
       "m",
       {{"empty", ""}, {"quote", "say \"hi\"\n"}},
       "level=info msg=m empty= quote=\"say \\\"hi\\\"\\n\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AfterTime(FormatLogEntry(c.level, c.message, c.fields)), c.want);
  }
}

TEST(FormatLogEntryTest, TimeIsLocalRFC3339WithZone) {
  const char* old = getenv("TZ");
  // The value is copied because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  struct Case {
    // POSIX TZ strings count hours west of Greenwich, so their sign is the reverse of the printed
    // one: IST-5:30 must print +05:30. A zero offset prints as Z.
    const char* tz;
    const char* zone_pattern;
  } cases[] = {{"UTC0", "Z"}, {"IST-5:30", "\\+05:30"}, {"NST3:30", "-03:30"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    std::string line = FormatLogEntry(LogLevel::kInfo, "m", {});
    EXPECT_TRUE(
        RE2::FullMatch(line, std::string("time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d") +
                                 c.zone_pattern + "\" level=info msg=m\n"))
        << line;
  }
  // An unset TZ and an empty one mean different things to the C library, hence the two branches.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LogTest, DebugIsDroppedOthersReachSink) {
  std::vector<std::string> got;
  SetLogSink([&](const std::string& entry) { got.push_back(entry); });
  Log(LogLevel::kDebug, "hidden");
  Log(LogLevel::kInfo, "shown", {{"k", "v"}});
  Log(LogLevel::kError, "also");
  // The sink captures got by reference, so it has to be replaced before the test returns.
  SetLogSink({});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(AfterTime(got[0]), "level=info msg=shown k=v\n");
  EXPECT_EQ(AfterTime(got[1]), "level=error msg=also\n");
}

}  // namespace
}  // namespace ferrobake
