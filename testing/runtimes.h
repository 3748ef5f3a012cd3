// The OCI runtimes a bundle is proven under: the system's runc, and each
// runtime fetched into the project's .peers/ directory (scripts/fetch-peers.sh)
// as a tree of its Debian package.  A fetched runtime built against a newer
// C library than the host's runs in the minimal chroot of its suite that the
// same script makes, with the bundle bound in; one that can run neither way
// says why, so its test is skipped with that reason.
//
// Thread safety: Runtimes() may be called from several threads.

#ifndef FERROBAKE_TESTING_RUNTIMES_H_
#define FERROBAKE_TESTING_RUNTIMES_H_

#include <string>
#include <vector>

#include "testing/tool_runner.h"

namespace ferrobake::testing {

struct Runtime {
  std::string name;     // "runc 1.1.15": the program and the upstream version
  std::string program;  // its path, inside chroot when that is set
  std::string chroot;   // the root it runs in; empty: the host's
  bool is_crun = false;
  std::string version;  // the version the program reports; empty when it could not run
  std::string skip;     // why it cannot run here; empty when it can
};

// The system's runc first, then the fetched runtimes by name.
const std::vector<Runtime>& Runtimes();

// Mounts bundle with its mount.sh (run from cwd, empty: ours) in a private
// mount namespace, runs it under runtime as container id, unmounts it and
// deletes the container.  The result's output is the container's; its error
// output ends with the mount table after the unmount, after a
// "--- mountinfo" line.  Status 90: mount.sh failed; 91: the unmount failed;
// 92: the chroot could not be set up; otherwise the runtime's.
RunResult RunBundleUnder(const Runtime& runtime, const std::string& bundle, const std::string& id,
                         const std::string& cwd = "");

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_RUNTIMES_H_
