/*
 * Tests the process runner by starting small system programs and comparing what was captured.
 * Plain cases sit in a table that one parameterized test runs through RunProcess; signals,
 * timeouts, set-up errors and the mount namespace have tests of their own. The cases that bind a
 * directory on /run/containerd need root, and the last one also needs the shared private daemon.
 */
#include "testing/tool_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testing/sample_archives.h"
#include "testing/status_matchers.h"

namespace ferrobake::testing {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// The mount table of the test process itself, which shows whether a mount made by a child got out
// of its namespace.
std::string MountTable() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CaptureCase {
  // Becomes the test's name suffix, so it must be unique and hold only characters googletest
  // accepts in names.
  const char* name;
  std::string program;
  RunOptions options;
  int status;
  std::string out;
  std::string err;
};

class CaptureTest : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureTest, CapturesOutputsAndStatus) {
  const CaptureCase& c = GetParam();
  auto run = RunProcess(c.program, c.options);
  // Stops here on a set-up error, since the lines below dereference the result.
  ASSERT_OK(run);
  EXPECT_EQ(run->status, c.status);
  EXPECT_EQ(run->out, c.out);
  EXPECT_EQ(run->err, c.err);
  EXPECT_FALSE(run->timed_out);
}

// 3 << 20 is 3,145,728 bytes. Must stay above kCaptures, which copies it: globals in one file are
// initialized in order of definition.
const std::string kBig(3 << 20, 'x');  // larger than any pipe buffer

const CaptureCase kCaptures[] = {
    {"SeparateStreamsAndStatus",
     "sh",
     {.args = {"-c", "echo out; echo err >&2; exit 3"}},
     3,
     "out\n",
     "err\n"},
    // Arguments reach the program verbatim: no shell splits or expands them.
    {"ArgumentsVerbatim",
     "/usr/bin/printf",
     {.args = {"%s|", "a b", "\"$HOME\"", "*", ""}},
     0,
     "a b|\"$HOME\"|*||",
     ""},
    {"Argv0",
     "cat",
     {.args = {"/proc/self/cmdline"}, .argv0 = "renamed"},
     0,
     std::string("renamed") + '\0' + "/proc/self/cmdline" + '\0',
     ""},
    {"WholeEnvironmentReplaced",
     "/usr/bin/env",
     {.env = std::vector<std::string>{"A=1", "B= x"}},
     0,
     "A=1\nB= x\n",
     ""},
    {"WorkingDirectory", "/bin/pwd", {.cwd = "/usr/share"}, 0, "/usr/share\n", ""},
    // Input and output both larger than a pipe: fed and drained together.
    {"LargeInputAndOutput", "cat", {.stdin_data = kBig}, 0, kBig, ""},
    {"InputIsDevNullByDefault", "cat", {}, 0, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, CaptureTest, ::testing::ValuesIn(kCaptures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunProcessTest, SignalDeathIsReported) {
  // $$ is the shell's own process id, so the direct child dies by the signal and status becomes
  // 128 + 15 = 143.
  auto run = RunProcess("sh", {.args = {"-c", "kill -TERM $$"}});
  ASSERT_OK(run);
  EXPECT_EQ(run->term_signal, SIGTERM);
  EXPECT_EQ(run->status, 128 + SIGTERM);
}

// The timeout kills the whole process group: a background grandchild holding
// the output pipe would otherwise keep the run waiting.
TEST(RunProcessTest, TimeoutKillsTheProcessGroup) {
  auto run = RunProcess(
      "sh", {.args = {"-c", "sleep 30 & sleep 30"}, .timeout = std::chrono::milliseconds(300)});
  ASSERT_OK(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->term_signal, SIGKILL);
  // Well under 30 seconds: neither sleep was waited out.
  EXPECT_LT(run->wall, seconds(5));
  // Holds exactly because the runner kills only once the deadline has passed, and wall time counts
  // from the same start.
  EXPECT_GE(run->wall, std::chrono::milliseconds(300));
}

TEST(RunProcessTest, SetUpFailuresAreErrors) {
  // Three different stages fail: the PATH lookup before any fork, then the child's chdir, then its
  // bind mount. The last two travel back through the report pipe.
  auto missing = RunProcess("no-such-program-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec no-such-program-here: no such file or directory");

  auto bad_dir = RunProcess("/bin/true", {.cwd = "/no/such/dir"});
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().text(), "chdir /bin/true: no such file or directory");

  auto bad_bind = RunProcess("/bin/true", {.run_containerd = "/no/such/dir"});
  ASSERT_FALSE(bad_bind);
  // The text names the step and the program, not the directory that was missing.
  EXPECT_EQ(bad_bind.error().text(),
            "bind mount on /run/containerd /bin/true: no such file or directory");
}

// The bound directory appears at /run/containerd for the child only; neither
// the bind mount nor mounts the child makes reach this namespace.
TEST(RunProcessTest, PrivateNamespaceShowsDirectoryOnRunContainerdOnly) {
  std::string dir = MakeTempDir("tool-runner");
  WriteFileOrDie(dir + "/marker", "private");
  // The mount point for the child's tmpfs; it has to exist in the bound directory before the run.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  auto run = RunProcess(
      "sh",
      {.args = {"-c", "mount -t tmpfs none /run/containerd/sub && cat /run/containerd/marker"},
       .run_containerd = dir});
  ASSERT_OK(run);
  EXPECT_EQ(run->status, 0) << run->err;
  EXPECT_EQ(run->out, "private");

  struct stat st;
  // The file was readable at this path inside the child, but must not be here.
  EXPECT_NE(stat("/run/containerd/marker", &st), 0);
  std::string mounts = MountTable();
  // The spaces around the path match the whole mount point field, so longer paths below
  // /run/containerd do not count.
  EXPECT_THAT(mounts, Not(HasSubstr(" /run/containerd ")));
  // Where the child's tmpfs would appear had it propagated back through the bound directory.
  EXPECT_THAT(mounts, Not(HasSubstr(dir + "/sub")));
}

// With no directory given, the tool sees an empty /run/containerd: it never
// reaches a daemon the machine runs.
TEST(RunToolTest, DefaultsToEmptyRunContainerd) {
  RunOptions options;
  options.args = {"-h"};
  // The usage line prints the name the program was called by; fixing it keeps the expected text
  // independent of the build path.
  options.argv0 = "ferrobake";
  auto run = RunTool(options);
  ASSERT_OK(run);
  EXPECT_EQ(run->status, 0);
  EXPECT_EQ(run->err, "Usage of ferrobake:\n");
  EXPECT_EQ(run->out, "");
}

TEST(RunToolTest, PrivateDaemonSocketIsAtTheFixedPath) {
  // Used only for its run_containerd directory; asking for it starts the daemon if needed. The
  // program run is test -S, which exits with 0 when a socket is at the path.
  RunOptions options = AgainstPrivateDaemon({});
  auto run = RunProcess("/usr/bin/test", {.args = {"-S", "/run/containerd/containerd.sock"},
                                          .run_containerd = options.run_containerd});
  ASSERT_OK(run);
  EXPECT_EQ(run->status, 0);
}

}  // namespace
}  // namespace ferrobake::testing
