// The number of open files a run needs, and the limit that must allow it.
//
// A run holds at once its standard streams, the signal watcher's two
// descriptors, the daemon connection (and our duplicate of it), the archive,
// the connection library's own wake-up and polling descriptors, and, while
// the container is created, a temporary mount's files and a child's pipes:
// about fourteen.  Below that the connection library fails from inside its
// threads, where it aborts the process instead of reporting an error, so the
// limit is settled before anything starts.
//
// Thread safety: call before any other thread starts.

#ifndef FERROBAKE_FERROBAKE_DESCRIPTOR_LIMIT_H_
#define FERROBAKE_FERROBAKE_DESCRIPTOR_LIMIT_H_

#include <sys/resource.h>

#include "daemon/errors.h"

namespace ferrobake {

// Open files a run asks for: twice what it was seen to use, for images and
// machines that need a few more.
inline constexpr rlim_t kDescriptorsNeeded = 32;

// Makes sure the process may open kDescriptorsNeeded files: a soft limit
// below that is raised to the hard limit (a higher soft limit is left as it
// is).  Fails, changing nothing, when the hard limit is lower too:
//   too few file descriptors: a run needs 32 open at once, the limit is 10 (ulimit -n)
// or when the limit cannot be read or set ("getrlimit: reason").
Status EnsureDescriptorLimit();

}  // namespace ferrobake

#endif  // FERROBAKE_FERROBAKE_DESCRIPTOR_LIMIT_H_
