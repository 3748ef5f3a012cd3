// Runs programs from tests and captures what they did: standard output,
// standard error, exit status and wall time.  RunTool runs the built ferrobake
// binary.
//
// Programs are started from an argument vector, never through a shell.  A run
// may be placed in a private mount namespace (what `unshare --mount
// --propagation private` gives) in which a chosen directory is bind-mounted on
// /run/containerd, so the tool's fixed socket path
// /run/containerd/containerd.sock reaches that directory's socket: the private
// test daemon's, a dead one, or none.  Mounts made by the program stay inside
// that namespace and vanish with it; a daemon the machine already runs is never
// reached.
//
// Thread safety: RunProcess, RunTool, StartProcess and StartTool may be called
// from several threads; a StartedProcess may be watched (ErrSoFar, Signal)
// from any thread and waited for by one.

#ifndef FERROBAKE_TESTING_TOOL_RUNNER_H_
#define FERROBAKE_TESTING_TOOL_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/errors.h"

namespace ferrobake::testing {

struct RunOptions {
  // Arguments after the program path.
  std::vector<std::string> args;
  // The first element of the child's argument list; empty means the program path.
  std::string argv0;
  // The child's whole environment as NAME=VALUE entries; unset inherits ours.
  std::optional<std::vector<std::string>> env;
  // The child's working directory; empty inherits ours.
  std::string cwd;
  // When set, the child runs in a private mount namespace with this directory
  // bind-mounted (recursively) on /run/containerd.  Needs root.
  std::optional<std::string> run_containerd;
  // Bytes written to the child's standard input; its input is /dev/null when empty.
  std::string stdin_data;
  // When set, the child's standard error is a pseudo-terminal in raw mode (so
  // bytes pass unchanged, newlines included) instead of a pipe; err holds
  // what it wrote there.
  bool stderr_terminal = false;
  // After this long the child's process group is killed (timed_out is set).
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
};

struct RunResult {
  // Exit status when the child exited; 128 + signal number when a signal ended it.
  int status = -1;
  // The signal that ended the child, or 0.
  int term_signal = 0;
  bool timed_out = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  std::chrono::steady_clock::duration wall{};
};

// A program started in the background.  A thread of its own reads the
// program's output while it runs, so it never blocks on a full pipe.
// Destroying a process that was not waited for kills its process group.
class StartedProcess {
 public:
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends signo to the program alone (not to its process group).
  void Signal(int signo) const;
  // Everything the program wrote to standard error so far.
  std::string ErrSoFar() const;
  // Waits for the program to exit and both output pipes to close; the result
  // as RunProcess gives it.  Only once.
  Result<RunResult> Wait();

  struct Pipes;

 private:
  friend Result<std::unique_ptr<StartedProcess>> StartProcess(const std::string&,
                                                              const RunOptions&);
  StartedProcess(pid_t pid, std::chrono::steady_clock::time_point start);
  void Pump(Pipes& pipes);

  pid_t pid_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  std::string out_, err_;
  bool timed_out_ = false;  // set by the reading thread, read after it was joined
  bool waited_ = false;
  std::thread io_;
};

// Starts program as RunProcess does and returns at once.  Fails only when the
// child could not be set up or started.
Result<std::unique_ptr<StartedProcess>> StartProcess(const std::string& program,
                                                     const RunOptions& options);

// Runs program (a path, or a name looked up on PATH) with the options and
// waits for it and for both output pipes to close.  Fails only when the child
// could not be set up or started (program not found, namespace or bind mount
// refused); the program's own failure is in the result.
Result<RunResult> RunProcess(const std::string& program, const RunOptions& options);

// The path of the built ferrobake binary.
std::string ToolPath();

// Runs the built ferrobake binary.  When options.run_containerd is unset the
// binary still runs in a private mount namespace, over an empty directory, so
// it can never reach a real daemon by accident.
Result<RunResult> RunTool(RunOptions options);

// Starts the built ferrobake binary as RunTool runs it.
Result<std::unique_ptr<StartedProcess>> StartTool(RunOptions options);

// Options for a run of the tool against the shared private daemon
// (PrivateDaemon::Shared(), started on first use).
RunOptions AgainstPrivateDaemon(std::vector<std::string> args);

// A fresh empty directory under /tmp, removed when the test binary exits.
std::string MakeTempDir(const std::string& prefix = "ferrobake-test");

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_TOOL_RUNNER_H_
