// Running a piece of a test on a thread with a small stack, where a call per
// level of some input's nesting would overflow long before the input ends.
//
// Thread safety: RunOnStackOf may be called from several threads.

#ifndef FERROBAKE_TESTING_SMALL_STACK_H_
#define FERROBAKE_TESTING_SMALL_STACK_H_

#include <cstddef>
#include <functional>

namespace ferrobake::testing {

// Runs fn on a new thread whose stack is stack_bytes and waits for it.  A
// thread that cannot be made fails the calling test.
void RunOnStackOf(size_t stack_bytes, std::function<void()> fn);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_SMALL_STACK_H_
