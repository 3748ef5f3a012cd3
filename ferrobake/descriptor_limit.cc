/*
 * Reads the process's open-file limit once, then accepts it, refuses it or raises the soft value,
 * calling setrlimit only in the last case.
 */
#include "ferrobake/descriptor_limit.h"

#include <cerrno>
#include <string>

#include "daemon/os_error.h"

namespace ferrobake {

Status EnsureDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail(OsError("getrlimit", errno));
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kDescriptorsNeeded) return Ok();
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kDescriptorsNeeded) {
    return Fail("too few file descriptors: a run needs " + std::to_string(kDescriptorsNeeded) +
                " open at once, the limit is " + std::to_string(limit.rlim_max) + " (ulimit -n)");
  }
  // Soft 10 with hard 4096 becomes 4096, not 32; rlim_max stays as read, so raising needs no
  // privilege.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail(OsError("setrlimit", errno));
  }
  return Ok();
}

}  // namespace ferrobake
