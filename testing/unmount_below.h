// Test clean-up of mounts a test (or the daemon it ran) left under one of
// its temporary directories.
//
// Thread safety: safe from any thread; racing mounts under the same
// directory may be missed.

#ifndef FERROBAKE_TESTING_UNMOUNT_BELOW_H_
#define FERROBAKE_TESTING_UNMOUNT_BELOW_H_

#include <string>

namespace ferrobake::testing {

// Detaches every mount at or below dir, deepest first (the live mount table,
// escapes undone).  Best effort: failures are ignored, the caller removes
// the directory next and reports what remains.
void UnmountBelow(const std::string& dir);

}  // namespace ferrobake::testing

#endif  // FERROBAKE_TESTING_UNMOUNT_BELOW_H_
