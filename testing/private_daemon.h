// A private containerd for tests: its own root, state, socket and config in a
// fresh temporary directory, the CRI plugin disabled.  Started by the test
// binary, stopped by its PID, its overlay mounts and directories removed.
//
// Tests reach it through socket() (testing/daemon_test_util.h has
// ConnectPrivate()); tests of the built binary, which talks to the fixed
// socket path, run it inside a private mount namespace where that path is
// this daemon's directory (see RunTool in tool_runner.h).
//
// Thread safety: Shared() may be called from any thread; Stop() and Start()
// must not race with each other.

#ifndef FERROBAKE_TESTING_PRIVATE_DAEMON_H_
#define FERROBAKE_TESTING_PRIVATE_DAEMON_H_

#include <sys/types.h>

#include <string>

namespace ferrobake::testing {

class PrivateDaemon {
 public:
  // Starts containerd and waits (up to 30 s) for its socket to accept
  // connections.  Aborts the test binary when it cannot.
  PrivateDaemon();
  ~PrivateDaemon();
  PrivateDaemon(const PrivateDaemon&) = delete;
  PrivateDaemon& operator=(const PrivateDaemon&) = delete;

  // The process-wide instance, started on first use and stopped at exit.
  static PrivateDaemon& Shared();

  const std::string& dir() const { return dir_; }
  // The daemon's socket: dir() + "/containerd.sock".
  std::string socket() const { return dir_ + "/containerd.sock"; }
  pid_t pid() const { return pid_; }

  // Stops the daemon (SIGTERM, then SIGKILL after 10 s) and waits for it.
  void Stop();
  // Starts it again on the same root and state.
  void Start();
  // Kills the daemon with SIGKILL, as a crash would, and waits for it: it
  // gets no chance to finish writes or close streams.  Start() brings it back.
  void Kill();

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_PRIVATE_DAEMON_H_
