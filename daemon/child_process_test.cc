// The one way this tool starts programs: PATH lookup in absolute directories
// only, the descriptors it hands over, how a start or a wait fails, and the
// text of a child's end.

#include "daemon/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "daemon/os_error.h"
#include "testing/status_matchers.h"

namespace ferrobake {
namespace {

TEST(LookPathTest, FindsExecutablesInAbsoluteDirectoriesOnly) {
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", "relative/bin:/nonexistent:/usr/bin", 1);
  EXPECT_EQ(LookPath("unpigz"), "/usr/bin/unpigz");
  EXPECT_EQ(LookPath("no-such-program-here"), std::nullopt);
  // A readable but not executable file is not a program.
  setenv("PATH", "/etc", 1);
  EXPECT_EQ(LookPath("passwd"), std::nullopt);
  // A program in the current directory is never picked up through "" or ".".
  setenv("PATH", ":.", 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir("/usr/bin"), 0);
  EXPECT_EQ(LookPath("unpigz"), std::nullopt);
  ASSERT_EQ(chdir(cwd), 0);
  setenv("PATH", saved.c_str(), 1);
}

// Runs /bin/sh -c script with standard output into a pipe; returns what it
// wrote and how it ended.
struct Ran {
  std::string out;
  ExitStatus status{0};
};
Ran RunShell(const std::string& script) {
  Ran ran;
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Result<pid_t> pid = StartChild("exec", "/bin/sh", {"sh", "-c", script}, {.out = fds[1]});
  close(fds[1]);
  EXPECT_OK(pid);
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) ran.out.append(buf, n);
  close(fds[0]);
  if (!pid) return ran;
  Result<ExitStatus> status = WaitChild(*pid, "sh");
  EXPECT_OK(status);
  if (status) ran.status = *status;
  return ran;
}

TEST(ExitStatusTest, HowAChildEndedReads) {
  struct Case {
    const char* script;
    bool success;
    const char* text;
  } cases[] = {
      {"exit 0", true, "exit status 0"},
      {"exit 3", false, "exit status 3"},
      {"exit 255", false, "exit status 255"},
      {"kill -KILL $$", false, "signal: killed"},
      {"kill -TERM $$", false, "signal: terminated"},
      {"kill -SEGV $$", false, "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    Ran ran = RunShell(c.script);
    EXPECT_EQ(ran.status.success(), c.success) << c.script;
    EXPECT_EQ(ran.status.Text(), c.text) << c.script;
  }
}

TEST(StartChildTest, HandsOverItsDescriptorsAndNullDevices) {
  // Standard input is /dev/null (cat ends at once), error output is dropped.
  Ran ran = RunShell("cat; echo done; echo hidden >&2");
  EXPECT_TRUE(ran.status.success()) << ran.status.Text();
  EXPECT_EQ(ran.out, "done\n");
}

TEST(StartChildTest, StartAndWaitFailuresNameTheProgram) {
  Result<pid_t> missing = StartChild("fork/exec", "/nonexistent/prog", {"prog"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fork/exec prog: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrnoError(ENOENT)));

  // Not a child of this process.
  Result<ExitStatus> waited = WaitChild(1, "init");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "wait init: no child processes");
  EXPECT_TRUE(waited.error().Is(ErrnoError(ECHILD)));
}

}  // namespace
}  // namespace ferrobake
