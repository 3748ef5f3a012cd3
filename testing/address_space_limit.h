// Running a piece of a test under a bound on memory.
//
// Peak memory is part of some behaviours (a reader must keep what a document
// says, not the document's size).  WithinAddressSpace runs a function in a
// forked child whose address space may grow by a fixed amount beyond what the
// test process had mapped at the fork: an allocation past that fails there,
// and the function's work fails with it, while the test process is untouched.
//
// Thread safety: call from one thread at a time; the function runs in a child
// that has only the calling thread, so it must not rely on others (no daemon
// calls).

#ifndef FERROBAKE_TESTING_ADDRESS_SPACE_LIMIT_H_
#define FERROBAKE_TESTING_ADDRESS_SPACE_LIMIT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

namespace ferrobake::testing {

// Succeeds when work() returned true in a child limited to extra_bytes more
// address space than the caller had; fails (saying how) when it returned
// false, threw (std::bad_alloc included) or died.
::testing::AssertionResult WithinAddressSpace(size_t extra_bytes,
                                              const std::function<bool()>& work);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_ADDRESS_SPACE_LIMIT_H_
