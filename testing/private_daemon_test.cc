// The test daemon itself, on whichever daemon FERROBAKE_DAEMON_DIR names.

#include "testing/private_daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tool_output.h"

namespace ferrobake::testing {
namespace {

// The lines of text that match pattern.
std::vector<std::string> LinesMatching(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern, std::regex::icase);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, re)) found.push_back(line);
  }
  return found;
}

// Every plugin the daemon loads or skips is logged at the info level: none
// of them is CRI's (whose image service would otherwise take the daemon's
// content), and nothing is logged as a warning or an error, which would
// mean the configuration is migrated, refused in part or fails a plugin.
TEST(PrivateDaemonTest, StartsWithoutCriAndWithoutWarnings) {
  std::string log;
  {
    PrivateDaemon daemon("info");
    log = ReadFileForTest(daemon.log());
  }
  SCOPED_TRACE("containerd " + DaemonVersion() + " from " + DaemonDir());
  ASSERT_THAT(log, ::testing::HasSubstr("loading plugin")) << "not the info level";
  EXPECT_THAT(LinesMatching(log, R"((^|[^a-z])cri([^a-z]|$))"), ::testing::IsEmpty());
  EXPECT_THAT(LinesMatching(log, R"(level=(warning|error|fatal))"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace ferrobake::testing
