// Allocation failures as error values.
//
// Memory is bounded by design (documents and what is kept of them have fixed
// limits), but a machine or a resource limit can still refuse an allocation.
// The exception must not unwind past the code that releases what the run
// holds in the daemon and on the host (a lease, a temporary mount): there it
// becomes an ordinary error, the clean-up runs, and the run ends with its one
// failure line.
//
// Thread safety: stateless; safe from any thread.

#ifndef FERROBAKE_DAEMON_ALLOCATION_FAILURE_H_
#define FERROBAKE_DAEMON_ALLOCATION_FAILURE_H_

#include <new>
#include <string>

#include "daemon/errors.h"

namespace ferrobake {

// The result of work(), or the error "<what>: out of memory" when work threw
// std::bad_alloc.
// REQUIRES: work() returns a Result<T> or a Status.
template <class Work>
auto CatchAllocationFailure(const std::string& what, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return Fail(what + ": out of memory");
  }
}

}  // namespace ferrobake

#endif  // FERROBAKE_DAEMON_ALLOCATION_FAILURE_H_
