// A child started with the clean attributes has no signal blocked and
// SIGPIPE at its default, although the parent blocks SIGINT and SIGTERM and
// ignores SIGPIPE; without them it would inherit all three.

#include "daemon/child_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

extern char** environ;

namespace ferrobake {
namespace {

// The parent's state while a test runs: SIGINT and SIGTERM blocked in this
// thread, SIGPIPE ignored; restored afterwards.
class ParentSignals {
 public:
  ParentSignals() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe_);
  }
  ~ParentSignals() {
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_;
  struct sigaction old_pipe_;
};

struct ChildSignals {
  uint64_t blocked = 0;
  uint64_t ignored = 0;
};

// Starts a program that prints its own SigBlk and SigIgn lines and returns
// them, parsed.
ChildSignals SpawnAndRead(const posix_spawnattr_t* attr) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // grep itself leaves its signals alone (a shell would reset its mask).
  char grep[] = "grep", e[] = "-E", pattern[] = "^Sig(Blk|Ign):", file[] = "/proc/self/status";
  char* argv[] = {grep, e, pattern, file, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/bin/grep", &actions, attr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

  ChildSignals got;
  std::istringstream lines(out);
  std::string key, hex;
  while (lines >> key >> hex) {
    uint64_t value = std::stoull(hex, nullptr, 16);
    if (key == "SigBlk:") got.blocked = value;
    if (key == "SigIgn:") got.ignored = value;
  }
  return got;
}

constexpr uint64_t Bit(int signo) { return uint64_t{1} << (signo - 1); }

TEST(CleanSignalsSpawnAttrTest, ChildStartsWithoutTheParentsSignalState) {
  ParentSignals parent;

  const ChildSignals inherited = SpawnAndRead(nullptr);
  EXPECT_EQ(inherited.blocked & (Bit(SIGINT) | Bit(SIGTERM)), Bit(SIGINT) | Bit(SIGTERM))
      << "without the attributes the child should inherit the mask";
  EXPECT_NE(inherited.ignored & Bit(SIGPIPE), 0u);

  const CleanSignalsSpawnAttr attr;
  const ChildSignals clean = SpawnAndRead(attr.get());
  EXPECT_EQ(clean.blocked, 0u);
  EXPECT_EQ(clean.ignored & (Bit(SIGINT) | Bit(SIGTERM) | Bit(SIGPIPE)), 0u);
}

}  // namespace
}  // namespace ferrobake
