// A run of the built tool that can be checked for what it left behind.
//
// The tool runs in a private mount namespace against a test daemon (see
// tool_runner.h), with TMPDIR set to a fresh directory of its own (and
// XDG_RUNTIME_DIR removed, which would be preferred) so its temporary
// mounts land where the test can look.  A shell runs it in the foreground
// and, once it has exited, copies the namespace's mount table: what the tool
// left mounted is visible there, although the namespace is gone by the time
// the test looks.  Signals sent to ToolPid() reach the tool alone.
//
// RunBundle then proves a bundle right: its mount.sh mounts the container's
// snapshot and runc runs it.
//
// Thread safety: a WrappedRun belongs to one thread; separate runs may go on
// in several threads at once.

#ifndef FERROBAKE_TESTING_WRAPPED_RUN_H_
#define FERROBAKE_TESTING_WRAPPED_RUN_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/tool_runner.h"

namespace ferrobake::testing {

struct WrappedRunOptions {
  // The directory whose socket the tool reaches; empty: the shared private
  // daemon's.
  std::string run_containerd;
  // The tool's working directory; empty inherits ours.
  std::string cwd;
  // Shell commands run in the namespace before the tool, e.g. to mount a
  // small file system on the output directory.
  std::string before;
  // NAME=VALUE entries added to the tool's environment.
  std::vector<std::string> env;
};

class WrappedRun {
 public:
  // Starts the tool on archive and output_dir; see started().  A run that is
  // only waited for: WrappedRun run(archive, out); RunResult r = run.Finish();
  WrappedRun(const std::string& archive, const std::string& output_dir,
             const WrappedRunOptions& options = {});

  // False when the run could not start (the test has failed already).
  bool started() const { return shell_ != nullptr; }
  // The run's TMPDIR.
  const std::string& tmpdir() const { return tmpdir_; }

  // The tool's process id: the shell's one child.  -1 when it has not
  // started within 10 seconds or has already exited.
  pid_t ToolPid() const;

  // Waits (up to limit) until the tool's standard error holds text.
  bool WaitForErr(const std::string& text,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(120)) const;

  // Waits for the run.  Fails the test when it timed out or wrote to
  // standard output; afterwards mountinfo() is the table right after the
  // tool exited.
  RunResult Finish();
  const std::string& mountinfo() const { return mountinfo_; }

 private:
  std::string tmpdir_;
  std::string mountinfo_path_;
  std::string mountinfo_;
  std::unique_ptr<StartedProcess> shell_;
};

// Nothing of a finished run is left: no mount under its temporary location
// in the mount table, and the location is empty.  (Mounts named like the
// tool's elsewhere may be the daemon's own, made while it applies layers for
// other tests.)
void ExpectNothingLeft(const WrappedRun& run);

// Our environment without XDG_RUNTIME_DIR and TMPDIR, then TMPDIR=tmpdir.
std::vector<std::string> EnvWithTmpdir(const std::string& tmpdir);

// Mounts bundle with its mount.sh (run from cwd, empty: ours) in a namespace
// reaching the shared private daemon, runs it under runc as container
// runc_id, unmounts it and deletes the runc container.  The result's output
// is the container's; its error output ends with the mount table after the
// unmount, after a "--- mountinfo" line.  Status 90: mount.sh failed; 91:
// the unmount failed; otherwise runc's.
RunResult RunBundle(const std::string& bundle, const std::string& runc_id,
                    const std::string& cwd = "");

// The part of a RunBundle result's error output from its "--- mountinfo"
// line on ("" when there is none).
std::string MountinfoAfter(const RunResult& ran);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_WRAPPED_RUN_H_
