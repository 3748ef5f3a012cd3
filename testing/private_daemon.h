// A private containerd for tests: its own root, state, socket and config in a
// fresh temporary directory, the CRI plugins disabled.  Started by the test
// binary, stopped by its PID, its overlay mounts and directories removed.
//
// The daemon is the one in $FERROBAKE_DAEMON_DIR (a directory holding
// containerd and containerd-shim-runc-v2), or the system's when that is
// unset, so the same tests run against any daemon version.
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
  // Starts containerd, logging at log_level, and waits (up to 30 s) for its
  // socket to accept connections.  Aborts the test binary when it cannot.
  explicit PrivateDaemon(const std::string& log_level = "warn");
  ~PrivateDaemon();
  PrivateDaemon(const PrivateDaemon&) = delete;
  PrivateDaemon& operator=(const PrivateDaemon&) = delete;

  // The process-wide instance, started on first use and stopped at exit.
  static PrivateDaemon& Shared();

  const std::string& dir() const { return dir_; }
  // The daemon's socket: dir() + "/containerd.sock".
  std::string socket() const { return dir_ + "/containerd.sock"; }
  pid_t pid() const { return pid_; }
  // What the daemon has written to its standard output and error.
  std::string log() const { return dir_ + "/containerd.log"; }

  // Stops the daemon (SIGTERM, then SIGKILL after 10 s) and waits for it.
  void Stop();
  // Starts it again on the same root and state.
  void Start();
  // Kills the daemon with SIGKILL, as a crash would, and waits for it: it
  // gets no chance to finish writes or close streams.  Start() brings it back.
  void Kill();

 private:
  std::string dir_;
  std::string log_level_;
  pid_t pid_ = -1;
};

// The directory the test daemon's programs come from: $FERROBAKE_DAEMON_DIR,
// or /usr/bin when it is unset or empty.
std::string DaemonDir();

// The daemon's version as its program reports it (e.g. "1.7.24~ds1" or
// "2.1.9+unknown"); aborts the test binary when it cannot be read.
std::string DaemonVersion();

// The configuration a daemon of version gets: a version 2 file for the 1.x
// line, version 3 for 2.x (which would migrate an older one, with a warning),
// and the CRI plugins disabled by every id the line knows.
std::string DaemonConfig(const std::string& version);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_PRIVATE_DAEMON_H_
