// Must not compile: a Status or Result that nobody looks at is an error
// lost without a trace.  The test command compiles this file and expects the
// compiler to refuse it for exactly that reason.

#include "daemon/errors.h"

ferrobake::Status MayFail();
ferrobake::Result<int> MayFailWithValue();

void DropsBoth() {
  MayFail();
  MayFailWithValue();
}
