// Signal state for the programs this tool starts (the gzip decompressor,
// mount helpers), applied by the child-process runner (child_process.h).
//
// The tool blocks SIGINT and SIGTERM in every thread so that one watcher
// takes them, and its gRPC runtime ignores SIGPIPE; a child inherits both
// across exec.  A child must start clean instead: a FUSE helper that serves
// its mount long after the tool ended would otherwise never see a SIGTERM
// at shutdown, and a decompressor writing into a closed pipe would spin on
// EPIPE instead of ending.
//
// Thread safety: a CleanSignalsSpawnAttr belongs to the thread that made it.

#ifndef FERROBAKE_DAEMON_CHILD_SIGNALS_H_
#define FERROBAKE_DAEMON_CHILD_SIGNALS_H_

#include <spawn.h>

namespace ferrobake {

// posix_spawn attributes under which the child starts with no signal
// blocked and SIGINT, SIGTERM and SIGPIPE at their default actions.
//
//   CleanSignalsSpawnAttr attr;
//   posix_spawn(&pid, path, &actions, attr.get(), argv, environ);
class CleanSignalsSpawnAttr {
 public:
  CleanSignalsSpawnAttr();
  ~CleanSignalsSpawnAttr();
  CleanSignalsSpawnAttr(const CleanSignalsSpawnAttr&) = delete;
  CleanSignalsSpawnAttr& operator=(const CleanSignalsSpawnAttr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_CHILD_SIGNALS_H_
